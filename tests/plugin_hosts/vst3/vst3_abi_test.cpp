// The declared VST3 binary interface: every interface id's 16 bytes, and the vtable slot of
// the functions whose position a mistake would silently shift.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugin_hosts/vst3/vst3_abi.h"

namespace tw::vst3 {
namespace {

// Writes the 16 bytes of a uid in memory order as 32 upper-case digits, so an expected string in
// the table below has to be upper case and without separators to match.
std::string Hex(const Uid& uid) {
  char bytes[16];
  uid.toBytes(bytes);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned char because plain char may be signed: 0xC0 would then be
  // negative and index before the digits. As unsigned it gives 0xC0 >> 4 = 12, 'C', then 0xC0 & 15
  // = 0, '0'.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Ties each id constant to a string spelled out here, so a mistyped constant and a changed byte
// order in toBytes both fail. Each word comes out with its highest byte first: 0x58E595CC becomes
// 58 E5 95 CC, where a plain copy from little-endian memory would give CC 95 E5 58.
TEST(Vst3AbiTest, InterfaceIdsAreTheirWordsInBigEndianOrder) {
  struct Case {
    const char* name;
    Uid uid;
    const char* bytes;
  };
  const Case cases[] = {
      {"FUnknown", kFUnknownIid, "0000000000000000C000000000000046"},
      {"IPluginBase", kIPluginBaseIid, "22888DDB156E45AE8358B34808190625"},
      {"IPluginFactory", kIPluginFactoryIid, "7A4D811C52114A1FAED9D2EE0B43BF9F"},
      {"IPluginFactory2", kIPluginFactory2Iid, "0007B650F24B4C0BA464EDB9F00B2ABB"},
      {"IPluginFactory3", kIPluginFactory3Iid, "4555A2ABC1234E579B12291036878931"},
      {"IComponent", kIComponentIid, "E831FF31F2D54301928EBBEE25697802"},
      {"IAudioProcessor", kIAudioProcessorIid, "42043F99B7DA453CA569E79D9AAEC33D"},
      {"IEditController", kIEditControllerIid, "DCD7BBE37742448DA874AACC979C759E"},
      {"IConnectionPoint", kIConnectionPointIid, "70A4156F6E6E4026989148BFAA60D8D1"},
      {"IComponentHandler", kIComponentHandlerIid, "93A0BEA30BD045DB8E890B0CC1E46AC6"},
      {"IParameterChanges", kIParameterChangesIid, "A47796630BB64A56B44384A8466FEB9D"},
      {"IParamValueQueue", kIParamValueQueueIid, "01263A18ED074F6F98C9D3564686F9BA"},
      {"IEventList", kIEventListIid, "3A2C4214346349FEB2C4F397B9695A44"},
      {"IBStream", kIBStreamIid, "C3BF6EA2309947529B6BF9901EE33E9B"},
      {"IHostApplication", kIHostApplicationIid, "58E595CCDB2D49698B6AAF8C36A664E5"},
      {"IPlugInterfaceSupport", kIPlugInterfaceSupportIid, "4FB58B9E9EAA4E0FAB361C1CCCB56FEA"},
      {"IMessage", kIMessageIid, "936F033BC6C047DBBB0882F813C1E613"},
      {"IAttributeList", kIAttributeListIid, "1E5F0AEBCC7F4533A254401138AD5EE4"},
      {"IPlugView", kIPlugViewIid, "5BC32507D06049EAA6151B522B755B29"},
      {"IPlugFrame", kIPlugFrameIid, "367FAF01AFA946938D4DA2A0ED0882A3"},
      {"IPlugViewContentScaleSupport", kIPlugViewContentScaleSupportIid,
       "65ED96908AC445258AADEF7A72EA703F"},
      {"IRunLoop", kIRunLoopIid, "18C3536697764F1A9C5B83857A871389"},
      {"IEventHandler", kIEventHandlerIid, "561E65C913A0496F813A2C35654D7983"},
      {"ITimerHandler", kITimerHandlerIid, "10BDD94F41424774821FAD8FECA72CA9"},
      {"IMidiMapping", kIMidiMappingIid, "DF0FF9F749B74669B63AB7327ADBF5E5"},
  };
  // Hex returns a std::string, so this compares text and not pointers. EXPECT lets the loop go on,
  // and one run reports every wrong id by name.
  for (const Case& c : cases) EXPECT_EQ(Hex(c.uid), c.bytes) << c.name;
}

// The Itanium C++ ABI encodes a pointer to a virtual member function as 1 + its vtable offset.
template <class F>
long Slot(F f) {
  // Under this ABI a member function pointer is two words, the function part and the adjustment of
  // this. A compiler that lays it out in another size stops here instead of yielding meaningless
  // slots.
  static_assert(sizeof(F) == 2 * sizeof(void*));
  // The language has no cast from a member function pointer to an integer, so its representation
  // is copied out. The second word, the adjustment of this, is not used.
  uintptr_t raw[2];
  std::memcpy(raw, &f, sizeof raw);
  // With 8-byte pointers, the third virtual function lies at offset 16 and is encoded as 17, so
  // (17 - 1) / 8 gives slot 2. The result has a meaning for virtual functions alone, as a
  // non-virtual one holds its address here.
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// Slots count from 0 and include inherited functions. The three of FUnknown take 0 to 2, so the
// first function of an interface directly below it is 3, as with IPlugFrame::resizeView.
// IPluginBase adds 3 and 4, which puts the first one of IComponent at 5. A virtual destructor in a
// base would take two slots of its own and shift all that follows.
TEST(Vst3AbiTest, VirtualFunctionsSitInThePublishedSlots) {
  struct Case {
    const char* name;
    // Each member function has its own pointer type, so the table cannot hold the pointers
    // themselves. Slot turns each one into a number while the table is built.
    long slot;
    long expected;
  };
  const Case cases[] = {
      {"FUnknown::release", Slot(&FUnknown::release), 2},
      {"IPluginBase::terminate", Slot(&IPluginBase::terminate), 4},
      {"IPluginFactory::createInstance", Slot(&IPluginFactory::createInstance), 6},
      {"IPluginFactory2::getClassInfo2", Slot(&IPluginFactory2::getClassInfo2), 7},
      {"IComponent::getControllerClassId", Slot(&IComponent::getControllerClassId), 5},
      {"IComponent::getBusInfo", Slot(&IComponent::getBusInfo), 8},
      {"IComponent::setActive", Slot(&IComponent::setActive), 11},
      {"IComponent::getState", Slot(&IComponent::getState), 13},
      {"IAudioProcessor::setBusArrangements", Slot(&IAudioProcessor::setBusArrangements), 3},
      {"IAudioProcessor::setupProcessing", Slot(&IAudioProcessor::setupProcessing), 7},
      {"IAudioProcessor::process", Slot(&IAudioProcessor::process), 9},
      {"IAudioProcessor::getTailSamples", Slot(&IAudioProcessor::getTailSamples), 10},
      {"IEditController::setComponentState", Slot(&IEditController::setComponentState), 5},
      {"IEditController::getParamNormalized", Slot(&IEditController::getParamNormalized), 14},
      {"IEditController::createView", Slot(&IEditController::createView), 17},
      {"IComponentHandler::restartComponent", Slot(&IComponentHandler::restartComponent), 6},
      {"IConnectionPoint::notify", Slot(&IConnectionPoint::notify), 5},
      {"IParamValueQueue::addPoint", Slot(&IParamValueQueue::addPoint), 6},
      {"IParameterChanges::addParameterData", Slot(&IParameterChanges::addParameterData), 5},
      {"IEventList::addEvent", Slot(&IEventList::addEvent), 5},
      {"IBStream::tell", Slot(&IBStream::tell), 6},
      {"IHostApplication::createInstance", Slot(&IHostApplication::createInstance), 4},
      {"IPlugInterfaceSupport::isPlugInterfaceSupported",
       Slot(&IPlugInterfaceSupport::isPlugInterfaceSupported), 3},
      {"IMessage::getAttributes", Slot(&IMessage::getAttributes), 5},
      {"IAttributeList::getBinary", Slot(&IAttributeList::getBinary), 10},
      {"IPlugView::attached", Slot(&IPlugView::attached), 4},
      {"IPlugView::getSize", Slot(&IPlugView::getSize), 9},
      {"IPlugView::checkSizeConstraint", Slot(&IPlugView::checkSizeConstraint), 14},
      {"IPlugFrame::resizeView", Slot(&IPlugFrame::resizeView), 3},
      {"IPlugViewContentScaleSupport::setContentScaleFactor",
       Slot(&IPlugViewContentScaleSupport::setContentScaleFactor), 3},
      {"IRunLoop::unregisterTimer", Slot(&IRunLoop::unregisterTimer), 6},
      {"IEventHandler::onFDIsSet", Slot(&IEventHandler::onFDIsSet), 3},
      {"ITimerHandler::onTimer", Slot(&ITimerHandler::onTimer), 3},
      {"IMidiMapping::getMidiControllerAssignment",
       Slot(&IMidiMapping::getMidiControllerAssignment), 3},
  };
  // A row proves how many slots lie ahead of its function. Adding or dropping a declaration before
  // it changes the number, while exchanging two earlier ones does not.
  for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.name;
}

}  // namespace
}  // namespace tw::vst3
