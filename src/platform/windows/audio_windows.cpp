// Sound capture of the default output (WASAPI loopback) is not built yet; the stream runs
// without sound and says why.
#include "platform/audio.h"

namespace hp::platform {

Result<std::unique_ptr<LoopbackSource>> LoopbackSource::open() {
  return fail("audio client: sound capture is not available in this Windows build yet");
}

}  // namespace hp::platform
