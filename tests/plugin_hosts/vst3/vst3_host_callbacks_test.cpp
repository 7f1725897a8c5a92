// The component handler's edit gestures and the plug frame's answers.
#include "plugin_hosts/vst3/vst3_edit_hooks.h"
#include "plugin_hosts/vst3/vst3_test_fixture.h"

namespace tw::test {
namespace {

// Replaces the host's edit hooks with counters and a list, so a test can drive the component
// handler as a plug-in would and see what reaches the song and the undo side.
class Vst3CallbacksTest : public Vst3Fixture {
 protected:
  void SetUp() override {
    Vst3Fixture::SetUp();
    p_ = make(48000, 64);
    handler_ = Vst3PluginTestAccess::handler(*p_);
    Vst3EditHooks hooks;
    // Reads the member at each call, so a test can change the number of pending loads between
    // gestures without installing the hooks again.
    hooks.pendingPluginLoadCount = [this] { return pendingLoads_; };
    hooks.markSongEdited = [this] { ++edits_; };
    hooks.postParameterEdit = [this](const Vst3ParameterEditPost& post) {
      posts_.push_back(post);
      return true;
    };
    SetVst3EditHooks(hooks);
  }
  void TearDown() override {
    // The hooks capture this fixture, so they are cleared before it and the plug-in go away.
    SetVst3EditHooks({});
    p_.reset();
    Vst3Fixture::TearDown();
  }
  std::unique_ptr<Vst3Plugin> p_;
  // Borrowed from the plug-in: it is not released here and must not be used after p_ is reset.
  vst3::IComponentHandler* handler_ = nullptr;
  uint32_t pendingLoads_ = 0;
  int edits_ = 0;
  std::vector<Vst3ParameterEditPost> posts_;
};

TEST_F(Vst3CallbacksTest, GesturesPostOneEditForUndo) {
  struct Case {
    const char* name;
    double start;
    std::vector<double> values;
    uint32_t pendingLoads;
    size_t posts;
    int edits;
  };
  // Three turns of the knob mark the song edited three times but post one undo step, 0.25 to 0.75.
  // Ending 1e-8 from the start counts as no change, so nothing is posted although both edits were
  // marked. With a load pending, neither happens.
  const Case cases[] = {
      {"knob turned", 0.25, {0.4, 0.6, 0.75}, 0, 1, 3},
      {"back to its start", 0.25, {0.5, 0.25 + 1e-8}, 0, 0, 2},
      {"during a restore", 0.25, {0.75}, 1, 0, 0},
  };
  p_->sessionGenerationStamp.store(7);
  for (const Case& cs : cases) {
    posts_.clear();
    edits_ = 0;
    pendingLoads_ = cs.pendingLoads;
    // Set before beginEdit, because the posted begin value is the one the controller holds when
    // the gesture opens.
    c().controllerParam0 = cs.start;
    handler_->beginEdit(0);
    for (double v : cs.values) handler_->performEdit(0, v);
    handler_->endEdit(0);
    // ASSERT, since the checks below index the first post.
    ASSERT_EQ(posts_.size(), cs.posts) << cs.name;
    EXPECT_EQ(edits_, cs.edits) << cs.name;
    if (cs.posts == 1) {
      EXPECT_EQ(posts_[0].plugin, p_.get());
      EXPECT_EQ(posts_[0].sessionGeneration, 7u);
      EXPECT_EQ(posts_[0].parameterId, 0u);
      EXPECT_DOUBLE_EQ(posts_[0].beginValue, 0.25);
      EXPECT_DOUBLE_EQ(posts_[0].endValue, 0.75);
    }
    // Every edit reached the processor.
    StereoBlock block(64);
    // Parameter edits reach the processor with the next block, so each row renders one. This holds
    // for the restore row too, which is neither posted nor marked.
    ASSERT_NE(p_->processChunk(block.in(), 2, 2, 64), nullptr);
    EXPECT_DOUBLE_EQ(c().lastParamValue, std::clamp(cs.values.back(), 0.0, 1.0)) << cs.name;
  }
}

// Without a beginEdit there is no start value for an undo step, so the stray endEdit posts
// nothing. The edit still marks the song, and 2.0 arrives at the processor clamped to 1.0.
TEST_F(Vst3CallbacksTest, EditWithoutGestureReachesTheProcessorButPostsNothing) {
  handler_->performEdit(0, 2.0);
  handler_->endEdit(0);
  EXPECT_TRUE(posts_.empty());
  EXPECT_EQ(edits_, 1);
  StereoBlock block(64);
  ASSERT_NE(p_->processChunk(block.in(), 2, 2, 64), nullptr);
  EXPECT_DOUBLE_EQ(c().lastParamValue, 1.0);
}

TEST_F(Vst3CallbacksTest, QueryInterfaceAnswers) {
  // Starts as a non-null value, so the check after the refusal proves that the handler cleared it.
  void* obj = reinterpret_cast<void*>(1);
  vst3::UidBytes unknown(vst3::kFUnknownIid);
  // The id asked for is that of FUnknown, not an unrecognised one. The handler refuses it and
  // answers to its own interface id, while the frame below accepts it.
  EXPECT_EQ(handler_->queryInterface(unknown.bytes, &obj), vst3::kNoInterface);
  EXPECT_EQ(obj, nullptr);
  vst3::UidBytes own(vst3::kIComponentHandlerIid);
  ASSERT_EQ(handler_->queryInterface(own.bytes, &obj), vst3::kResultOk);
  // A successful query adds a reference, so each one is given back at once.
  static_cast<vst3::FUnknown*>(obj)->release();

  // Reference-counted: the creator's reference is given back with release at the end, never with
  // delete.
  auto* frame = new HostPlugFrame(p_.get());
  ASSERT_EQ(frame->queryInterface(unknown.bytes, &obj), vst3::kResultOk);
  static_cast<vst3::FUnknown*>(obj)->release();
  vst3::UidBytes runLoop(vst3::kIRunLoopIid);
  ASSERT_EQ(frame->queryInterface(runLoop.bytes, &obj), vst3::kResultOk);
  static_cast<vst3::FUnknown*>(obj)->release();
  EXPECT_EQ(frame->queryInterface(unknown.bytes, nullptr), vst3::kInvalidArgument);
  vst3::ViewRect rect{0, 0, 800, 600};
  EXPECT_EQ(frame->resizeView(nullptr, nullptr), vst3::kInvalidArgument);
  // The rectangle is valid here, but this fixture sets no owner, so there is no slot to ask for
  // the resize.
  EXPECT_EQ(frame->resizeView(nullptr, &rect), vst3::kResultFalse) << "no owning slot";
  frame->release();
}

TEST_F(Vst3CallbacksTest, ResizeRequestAsksTheSlotAndCountsAnEcho) {
  struct RecordingGui : RecordingGuiManager {
    bool hasEditorWindow(PluginFactory*) override { return true; }
    void resizeEditorWindow(PluginFactory*, int w, int h) override {
      calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
    }
  } gui;
  PluginGuiManager::install(&gui);
  PluginFactory slot;
  p_->setOwner(&slot);
  auto* frame = new HostPlugFrame(p_.get());
  vst3::ViewRect rect{0, 0, 800, 600};
  LogCapture log;
  EXPECT_EQ(frame->resizeView(nullptr, &rect), vst3::kResultOk);
  // The request leaves one size echo outstanding. The recording manager sends no size back, so the
  // count stays at 1.
  EXPECT_EQ(p_->resizeEchoesPending.load(), 1);
  EXPECT_EQ(gui.calls, std::vector<std::string>{"resize 800x600"});
  EXPECT_NE(log.Finish().find("HostPlugFrame::resizeView request 800x600"), std::string::npos);
  frame->release();
  // The slot and the manager are locals that die before the plug-in does in TearDown, so both are
  // detached first.
  p_->setOwner(nullptr);
  PluginGuiManager::install(nullptr);
}

}  // namespace
}  // namespace tw::test
