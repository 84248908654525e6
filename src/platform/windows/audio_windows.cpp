// The default output's mix, captured in shared loopback mode through Windows Core Audio
// (WASAPI). The capture thread of platform/audio.cpp opens, reads and closes the source, so
// COM is entered and left on that one thread.
//
// First: the Windows headers define WAVE_FORMAT_* as macros, which would rewrite the portable
// header's constants of the same names.
#include "platform/audio.h"

#include "platform/windows/win.h"

#include <audioclient.h>
#include <mmdeviceapi.h>

namespace hp::platform {
namespace {

Error hrError(std::string_view what, HRESULT hr) {
  if (hr == AUDCLNT_E_DEVICE_INVALIDATED) return Error(fmt::format("{}: the output device went away", what));
  return Error(fmt::format("{}: 0x{:08x}", what, static_cast<std::uint32_t>(hr)));
}

template <typename T>
void release(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

class WasapiLoopback final : public LoopbackSource {
 public:
  ~WasapiLoopback() override {
    if (cap_ && held_) cap_->ReleaseBuffer(heldFrames_);
    if (client_ && started_) client_->Stop();
    release(cap_);
    release(client_);
    release(dev_);
    release(enumerator_);
    if (comInit_) ::CoUninitialize();
  }

  Result<void> init() {
    const HRESULT co = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comInit_ = SUCCEEDED(co);  // RPC_E_CHANGED_MODE: the thread has COM already, not ours to leave
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                    reinterpret_cast<void**>(&enumerator_));
    if (FAILED(hr)) return fail(hrError("audio client: device enumerator", hr));
    hr = enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &dev_);
    if (FAILED(hr)) return fail(hrError("audio client: no default output device", hr));
    hr = dev_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client_));
    if (FAILED(hr)) return fail(hrError("audio client", hr));
    WAVEFORMATEX* wfx = nullptr;
    hr = client_->GetMixFormat(&wfx);
    if (FAILED(hr)) return fail(hrError("audio client: mix format", hr));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wfx);
    auto parsed = parseWaveFormat(std::span(bytes, sizeof(WAVEFORMATEX) + wfx->cbSize));
    // One second of buffer: the capture thread polls every few milliseconds.
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 10'000'000, 0, wfx, nullptr);
    ::CoTaskMemFree(wfx);
    if (!parsed) return fail("audio client: unreadable mix format");
    format_ = *parsed;
    if (FAILED(hr)) return fail(hrError("audio client: loopback", hr));
    hr = client_->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&cap_));
    if (FAILED(hr)) return fail(hrError("audio client: capture", hr));
    hr = client_->Start();
    if (FAILED(hr)) return fail(hrError("audio client: start", hr));
    started_ = true;
    return ok();
  }

  WaveFormat format() const override { return format_; }

  Result<std::optional<AudioPacket>> next() override {
    if (held_) {
      cap_->ReleaseBuffer(heldFrames_);
      held_ = false;
    }
    UINT32 frames = 0;
    HRESULT hr = cap_->GetNextPacketSize(&frames);
    if (FAILED(hr)) return fail(hrError("audio client", hr));
    if (frames == 0) return std::optional<AudioPacket>();  // nothing plays: no packets at all
    BYTE* data = nullptr;
    DWORD flags = 0;
    hr = cap_->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
    if (FAILED(hr)) return fail(hrError("audio client", hr));
    if (hr == AUDCLNT_S_BUFFER_EMPTY) return std::optional<AudioPacket>();
    held_ = true;
    heldFrames_ = frames;
    AudioPacket p;
    p.frames = frames;
    p.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    if (!p.silent) p.data = std::span<const std::uint8_t>(data, static_cast<std::size_t>(frames) * format_.blockAlign);
    return std::optional<AudioPacket>(p);
  }

 private:
  bool comInit_ = false;
  bool started_ = false;
  bool held_ = false;
  UINT32 heldFrames_ = 0;
  IMMDeviceEnumerator* enumerator_ = nullptr;
  IMMDevice* dev_ = nullptr;
  IAudioClient* client_ = nullptr;
  IAudioCaptureClient* cap_ = nullptr;
  WaveFormat format_;
};

}  // namespace

Result<std::unique_ptr<LoopbackSource>> LoopbackSource::open() {
  auto src = std::make_unique<WasapiLoopback>();
  HP_CHECK(src->init());
  return std::unique_ptr<LoopbackSource>(std::move(src));
}

}  // namespace hp::platform
