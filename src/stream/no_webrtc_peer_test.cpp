// A build without the GStreamer peer (the Windows program) asked for it anyway.
#include <gtest/gtest.h>

#include "stream/stream.h"

namespace hp::stream {
namespace {

TEST(NoWebrtcbin, TheSettingStreamsOnOurTransportAndSaysSo) {
  auto sink = std::make_shared<MemorySink>();
  PeerFactory peers = chosenPeers(PeerKind::Webrtcbin, Logger(sink));
  ASSERT_TRUE(peers);
  EXPECT_NE(sink->text().find("the webrtcbin peer isn't part of this build; streaming on our own transport"),
            std::string::npos)
      << sink->text();
  EXPECT_TRUE(warmUpChosenPeers(PeerKind::Webrtcbin));
  // The factory is our transport's: an offer it can't use is refused with its reason.
  PeerRequest req;
  req.offer = "not an offer";
  req.fromThisPC = true;
  auto conn = peers(Context::background(), req, PeerEvents{});
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().message().empty());
}

}  // namespace
}  // namespace hp::stream
