#pragma once
// The support headers every VST3 host test uses.
#include "plugins/plugin_test_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/vst3_test_bundle.h"
