// Opening and closing the port with the toggle, and the deferred disconnect.
#include <gtest/gtest.h>

#include "tests/support/rig.hpp"

namespace wux::test {
namespace {

// A rig whose port starts closed with a log and editor left over from an earlier connection.
struct ClosedRig : Rig {
  ClosedRig() {
    fake.connected = false;
    fake.log = {"old line"};
    fake.editor[0] = {"Old", "pw"};
    fake.editorEnabled = true;
    fake.updateEnabled = true;
  }
};

TEST(Connection, OpenClearsLogEditorAndIdentification) {
  ClosedRig rig;
  rig.fake.connected = true;
  rig.Identify(5, 2);
  rig.fake.connected = false;
  rig.engine.ButtonVCPClick();
  EXPECT_TRUE(rig.fake.connected);
  EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"COM Port opened"}));
  EXPECT_EQ(rig.fake.editor, NetworkRows{});
  EXPECT_FALSE(rig.fake.updateEnabled);
  EXPECT_FALSE(rig.fake.portListEnabled);
  EXPECT_TRUE(rig.fake.toggleHeld);
  EXPECT_EQ(rig.fake.picture, TogglePicture::Open);
  EXPECT_FALSE(rig.engine.Device().Identified);
}

// Closed and opened again faster than the running transfer's clock ticks: the transfer belonged
// to the last connection and ends with it, so the new device gets its read-back, and none of the
// old upload's blocks go to it.
TEST(Connection, QuickReopenEndsTheLastConnectionsTransfer) {
  Rig rig;
  ScriptedDevice device;
  rig.IdentifyAndReadBack(5, 2, device);
  rig.fake.editor[0] = {"Net", "pw"};
  rig.engine.B_SetConfigClick();
  rig.fake.DeliverNow(Ack(1));
  rig.fake.connected = true;
  rig.engine.ButtonVCPClick();  // closes
  rig.engine.ButtonVCPClick();  // opens again, within the clock's period
  EXPECT_EQ(rig.engine.Running(), TransferKind::None);
  EXPECT_FALSE(rig.UploadClock());
  EXPECT_EQ(rig.fake.reports.back(),
            (FakePlatform::Reported{Outcome::PortClosed, TransferKind::Settings, ""}));
  rig.ClearRecords();
  rig.Identify(5, 2);
  EXPECT_EQ(rig.engine.Running(), TransferKind::ReadBack);
  rig.fake.Advance(2000);
  EXPECT_TRUE(rig.fake.WritesOf(6).empty());
  EXPECT_EQ(rig.CountLog("Checking current settings..."), 2);
}

TEST(Connection, CloseAppendsItsLineAndLocksTheEditor) {
  ClosedRig rig;
  rig.engine.ButtonVCPClick();
  rig.fake.Log("a line of the session");
  rig.fake.editorEnabled = rig.fake.updateEnabled = true;
  rig.engine.ButtonVCPClick();
  EXPECT_FALSE(rig.fake.connected);
  EXPECT_EQ(rig.fake.closes, 1);
  EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"COM Port opened", "a line of the session",
                                                    "COM Port closed"}));
  EXPECT_FALSE(rig.fake.editorEnabled);
  EXPECT_FALSE(rig.fake.updateEnabled);
  EXPECT_TRUE(rig.fake.portListEnabled);
  EXPECT_FALSE(rig.fake.toggleHeld);
  EXPECT_EQ(rig.fake.picture, TogglePicture::Closed);
}

// No selected entry, or a port that will not open: the toggle rises and nothing else changes.
TEST(Connection, FailedOpenLeavesTheWindowClosedAndSilent) {
  for (bool selected : {false, true}) {
    SCOPED_TRACE(selected ? "open fails" : "nothing selected");
    ClosedRig rig;
    rig.fake.selected = selected;
    rig.fake.openSucceeds = false;
    rig.fake.toggleHeld = true;  // the press lowered it
    rig.engine.ButtonVCPClick();
    EXPECT_FALSE(rig.fake.connected);
    EXPECT_FALSE(rig.fake.toggleHeld);
    EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"old line"}));
    EXPECT_EQ(rig.fake.editor[0].ssid, "Old");
    EXPECT_TRUE(rig.fake.portListEnabled);
    EXPECT_TRUE(rig.fake.boxes.empty());
  }
}

// An identification handled in the first yield of the open state comes before the clearing:
// its lines are wiped and the connection counts as unidentified.
TEST(Connection, IdentificationInsideTheOpenIsClearedAfter) {
  ClosedRig rig;
  rig.fake.OnYield(2, [&] { rig.fake.DeliverNow(Identification(5, 2)); });
  rig.engine.ButtonVCPClick();
  EXPECT_EQ(rig.fake.log, (std::vector<std::string>{"COM Port opened"}));
  EXPECT_FALSE(rig.engine.Device().Identified);
  EXPECT_EQ(rig.CountLog("Zelvan v5.2.0.0 (AB - CD)"), 1);
}

TEST(DeferredDisconnect, TwoRequestsWithin50MsCloseOnce50MsAfterTheFirst) {
  Rig rig;
  rig.fake.DeliverNow(DevicePackage(4, {}));  // "Device not supported!": first request
  rig.fake.Advance(30);
  rig.fake.DeliverNow(DevicePackage(4, {}));  // second request, 30 ms later
  rig.fake.Advance(19);
  EXPECT_TRUE(rig.fake.connected);
  rig.fake.Advance(1);
  EXPECT_FALSE(rig.fake.connected);
  EXPECT_FALSE(rig.fake.ClockOn(Clock::Deferred));
  rig.fake.Advance(500);
  EXPECT_EQ(rig.fake.closes, 1);
  EXPECT_EQ(rig.CountLog("COM Port closed"), 1);
  EXPECT_TRUE(rig.fake.portListEnabled);
  EXPECT_FALSE(rig.fake.toggleHeld);
  EXPECT_EQ(rig.fake.picture, TogglePicture::Closed);
}

// The operator closes first: the pending tick closes nothing but applies the closed state again.
TEST(DeferredDisconnect, AfterTheOperatorClosedLogsTheCloseAgain) {
  Rig rig;
  rig.fake.DeliverNow(DevicePackage(4, {}));
  rig.engine.ButtonVCPClick();
  ASSERT_FALSE(rig.fake.connected);
  rig.fake.Advance(50);
  EXPECT_EQ(rig.fake.closes, 1);
  EXPECT_EQ(rig.CountLog("COM Port closed"), 2);
}

// The deferred tick runs inside a yield of the receive handler: the handler goes on with the
// port open, and the close is carried out when it has returned.
TEST(DeferredDisconnect, CloseAskedInsideAReceiveHandlerWaitsForItsReturn) {
  Rig rig;
  bool openAtRequest = false;
  rig.fake.responder = [&](const Bytes&) {
    openAtRequest = rig.fake.connected;
    return std::vector<Bytes>{};
  };
  rig.fake.Queue([&] { rig.engine.Timer2Timer(); });  // runs in the handler's first yield
  rig.Identify(5, 2);
  EXPECT_EQ(rig.CountLog("COM Port closed"), 1);
  ASSERT_EQ(rig.fake.writes.size(), 1u);  // the identification was still handled
  EXPECT_TRUE(openAtRequest);
  EXPECT_FALSE(rig.fake.connected);
  EXPECT_EQ(rig.fake.closes, 1);
}

}  // namespace
}  // namespace wux::test
