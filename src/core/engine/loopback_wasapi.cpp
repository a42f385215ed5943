// The Windows loopback layer: WASAPI loopback of the output devices. All Windows-only code of
// loopback capture lives in this file.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the audio headers depend on it.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <propidl.h>
#include <wrl/client.h>
// The device-name key is defined in this file rather than taken from a library (selectany: a
// second definition elsewhere does not clash).
#include <initguid.h>
// initguid.h first: it turns the key declarations below into definitions.
#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/loopback_blocks.h"
#include "core/engine/loopback_platform.h"

#ifdef _MSC_VER
#pragma comment(lib, "ole32.lib")
#endif

namespace korvane {
namespace {

using Microsoft::WRL::ComPtr;

// 100-nanosecond units, the unit of WASAPI durations and packet times (and of the assembler's).
constexpr std::int64_t HNS_PER_SEC = LoopbackBlockAssembler::TICKS_PER_SEC;
// The shared-mode buffer the audio engine fills between two reads; long enough that a slow
// analysis block does not overrun it.
constexpr REFERENCE_TIME BUFFER_DURATION_HNS = 200 * HNS_PER_SEC / 1000;
// No packet for this long (or three device periods, whichever is longer) means the output is
// silent: a loopback stream then delivers nothing, and the recorder supplies zeros by time.
constexpr std::int64_t SILENCE_GAP_HNS = 30 * HNS_PER_SEC / 1000;
// The extensible format's subtype of 32-bit float samples: the format tag in the base GUID that
// every WAVE_FORMAT tag's subtype shares. Spelled here because the SDKs disagree on which library
// defines the named constant.
constexpr GUID FLOAT_SUBFORMAT = {
    WAVE_FORMAT_IEEE_FLOAT, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Bounds of the poll interval while waiting for packets.
constexpr DWORD MIN_POLL_MS = 1;
constexpr DWORD MAX_POLL_MS = 10;

// Names of the failures a user may meet; others show their system text or the bare code.
std::string hresult_text(HRESULT hr) {
  switch (hr) {
    case AUDCLNT_E_DEVICE_INVALIDATED:
      return "the device was removed or disabled";
    case AUDCLNT_E_SERVICE_NOT_RUNNING:
      return "the Windows audio service is not running";
    case AUDCLNT_E_UNSUPPORTED_FORMAT:
      return "the format is not supported";
    case AUDCLNT_E_DEVICE_IN_USE:
      return "the device is in use";
    case AUDCLNT_E_WRONG_ENDPOINT_TYPE:
      return "the device cannot be recorded in loopback mode";
    case AUDCLNT_E_ENDPOINT_CREATE_FAILED:
      return "the endpoint could not be created";
    case AUDCLNT_E_BUFFER_ERROR:
      return "the capture buffer could not be read";
    case CO_E_NOTINITIALIZED:
      return "COM is not initialised on this thread";
    case E_ACCESSDENIED:
      return "access denied";
    case E_OUTOFMEMORY:
      return "out of memory";
    default:
      break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string result;
  if (n > 0 && text) {
    const int len =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      result.resize(static_cast<std::size_t>(len));
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), result.data(), len, nullptr,
                          nullptr);
    }
  }
  LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r' ||
                             result.back() == ' ' || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

std::string hresult_code(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return code;
}

// Throws a LoopbackError "<what> failed: <reason> (0x...)" for a failed HRESULT, without the
// reason when the system has none.
void check(HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return;
  const std::string reason = hresult_text(hr);
  throw LoopbackError(what + " failed" + (reason.empty() ? "" : ": " + reason) + " (" +
                      hresult_code(hr) + ")");
}

std::string utf8_from_wide(const wchar_t* wide) {
  if (!wide || !*wide) return {};
  const int len = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return {};
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), len, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

// Memory that COM hands over and the receiver frees with CoTaskMemFree.
template <class T>
class CoTaskPtr {
 public:
  CoTaskPtr() = default;
  CoTaskPtr(const CoTaskPtr&) = delete;
  CoTaskPtr& operator=(const CoTaskPtr&) = delete;
  ~CoTaskPtr() { CoTaskMemFree(p_); }
  T** out() { return &p_; }
  T* get() const { return p_; }
  T* operator->() const { return p_; }

 private:
  T* p_ = nullptr;
};

class PropVariant {
 public:
  PropVariant() { PropVariantInit(&v_); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  ~PropVariant() { PropVariantClear(&v_); }
  PROPVARIANT* out() { return &v_; }
  const PROPVARIANT& get() const { return v_; }

 private:
  PROPVARIANT v_;
};

// COM for the length of one call or one recorder, on threads that have not set it up (the
// settings window's thread lists endpoints too). A thread already in another apartment keeps
// it: COM is usable there and is not ours to tear down.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) return;
    check(hr, "CoInitializeEx");
    owned_ = true;
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (owned_) CoUninitialize();
  }

 private:
  bool owned_ = false;
};

// The performance counter in 100-ns units, the clock of the packets' QPC positions.
std::int64_t now_hns() {
  static const std::int64_t freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  const std::int64_t ticks = c.QuadPart;
  // Split so that the multiplication cannot overflow after months of uptime.
  return ticks / freq * HNS_PER_SEC + ticks % freq * HNS_PER_SEC / freq;
}

struct RenderEndpoint {
  ComPtr<IMMDevice> device;
  std::string name;
};

ComPtr<IMMDeviceEnumerator> make_enumerator() {
  ComPtr<IMMDeviceEnumerator> enumerator;
  check(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                         __uuidof(IMMDeviceEnumerator),
                         reinterpret_cast<void**>(enumerator.GetAddressOf())),
        "Creating the audio device enumerator");
  return enumerator;
}

std::wstring device_id(IMMDevice& device) {
  CoTaskPtr<wchar_t> id;
  check(device.GetId(id.out()), "Reading an audio device's id");
  return id.get() ? std::wstring(id.get()) : std::wstring();
}

// The name Windows shows for the device ("Speakers (High Definition Audio Device)").
std::string friendly_name(IMMDevice& device) {
  ComPtr<IPropertyStore> props;
  check(device.OpenPropertyStore(STGM_READ, props.GetAddressOf()),
        "Opening an audio device's properties");
  PropVariant name;
  check(props->GetValue(PKEY_Device_FriendlyName, name.out()), "Reading an audio device's name");
  if (name.get().vt != VT_LPWSTR) return {};
  return utf8_from_wide(name.get().pwszVal);
}

// The active output devices, the default one first, then in the system's order.
std::vector<RenderEndpoint> render_endpoints(IMMDeviceEnumerator& enumerator) {
  std::wstring default_id;
  {
    ComPtr<IMMDevice> def;
    // Fails with "not found" when there is no output device at all; the list is then empty.
    if (SUCCEEDED(enumerator.GetDefaultAudioEndpoint(eRender, eConsole, def.GetAddressOf())) &&
        def) {
      default_id = device_id(*def.Get());
    }
  }
  ComPtr<IMMDeviceCollection> collection;
  check(enumerator.EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.GetAddressOf()),
        "Listing the output devices");
  UINT count = 0;
  check(collection->GetCount(&count), "Counting the output devices");
  std::vector<RenderEndpoint> endpoints;
  for (UINT i = 0; i < count; ++i) {
    ComPtr<IMMDevice> device;
    std::string name;
    bool is_default = false;
    try {
      check(collection->Item(i, device.GetAddressOf()), "Reading the output device list");
      name = friendly_name(*device.Get());
      is_default = !default_id.empty() && device_id(*device.Get()) == default_id;
    } catch (const LoopbackError&) {
      continue;  // a device that went away while being listed is left out
    }
    if (name.empty()) continue;  // nothing the settings could name
    RenderEndpoint ep{std::move(device), std::move(name)};
    if (is_default) {
      endpoints.insert(endpoints.begin(), std::move(ep));
    } else {
      endpoints.push_back(std::move(ep));
    }
  }
  return endpoints;
}

bool is_float32(const WAVEFORMATEX& f) {
  if (f.wBitsPerSample != 32) return false;
  if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  if (f.wFormatTag != WAVE_FORMAT_EXTENSIBLE || f.cbSize < 22) return false;
  const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(f);
  return IsEqualGUID(ext.SubFormat, FLOAT_SUBFORMAT) != 0;
}

// Records one output device in loopback mode: float32, all the mix format's channels, at the
// requested rate (the audio engine converts when that is not the mix rate). Used by one thread.
class WasapiRecorder final : public LoopbackRecorder {
 public:
  WasapiRecorder(IMMDevice& device, const std::string& name, int sample_rate) {
    const std::string where = " for '" + name + "' at " + std::to_string(sample_rate) + " Hz";
    check(device.Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                          reinterpret_cast<void**>(client_.GetAddressOf())),
          "Opening the audio client" + where);
    CoTaskPtr<WAVEFORMATEX> mix;
    check(client_->GetMixFormat(mix.out()), "Reading the mix format" + where);
    if (!mix.get() || mix->nChannels < 1) {
      throw LoopbackError("The device has no channels" + where);
    }
    channels_ = mix->nChannels;

    WAVEFORMATEXTENSIBLE want{};
    want.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    want.Format.nChannels = mix->nChannels;
    want.Format.nSamplesPerSec = static_cast<DWORD>(sample_rate);
    want.Format.wBitsPerSample = 32;
    want.Format.nBlockAlign = static_cast<WORD>(mix->nChannels * sizeof(float));
    want.Format.nAvgBytesPerSec = want.Format.nSamplesPerSec * want.Format.nBlockAlign;
    want.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    want.Samples.wValidBitsPerSample = 32;
    want.dwChannelMask =
        mix->wFormatTag == WAVE_FORMAT_EXTENSIBLE && mix->cbSize >= 22
            ? reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(mix.get())->dwChannelMask
            : 0;
    want.SubFormat = FLOAT_SUBFORMAT;

    DWORD flags = AUDCLNT_STREAMFLAGS_LOOPBACK;
    // The shared engine runs at the mix format; anything else needs its converter. Where the
    // converter is refused, Initialize fails and the caller tries the next rate.
    if (mix->nSamplesPerSec != want.Format.nSamplesPerSec || !is_float32(*mix.get())) {
      flags |= AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    }
    check(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, BUFFER_DURATION_HNS, 0, &want.Format,
                              nullptr),
          "Starting loopback recording" + where);

    REFERENCE_TIME period = 0;
    REFERENCE_TIME min_period = 0;
    check(client_->GetDevicePeriod(&period, &min_period), "Reading the device period" + where);
    poll_ms_ = std::clamp<DWORD>(static_cast<DWORD>(period / 2 / 10'000), MIN_POLL_MS, MAX_POLL_MS);
    UINT32 buffer_frames = 0;
    check(client_->GetBufferSize(&buffer_frames), "Reading the buffer size" + where);

    check(client_->GetService(__uuidof(IAudioCaptureClient),
                              reinterpret_cast<void**>(capture_.GetAddressOf())),
          "Opening the capture service" + where);
    check(client_->Start(), "Starting the stream" + where);
    started_ = true;
    blocks_.emplace(channels_, sample_rate, std::max<std::int64_t>(SILENCE_GAP_HNS, 3 * period),
                    now_hns());
    // Room for a full buffer on top of a block as long as it, so recording does not allocate
    // after the first blocks (a longer block grows it once).
    blocks_->reserve(2 * static_cast<std::size_t>(buffer_frames));
  }

  ~WasapiRecorder() override {
    if (started_) client_->Stop();
  }

  int channels() const override { return channels_; }

  void record(int frames, std::span<float> out) override {
    if (!client_) throw LoopbackError("The loopback recorder is closed");
    const std::size_t want = static_cast<std::size_t>(std::max(frames, 0));
    if (out.size() < want * static_cast<std::size_t>(channels_)) {
      throw LoopbackError("The block buffer is too small");
    }
    while (blocks_->frames_ready() < want) {
      if (!take_packet() && !blocks_->fill_silence(want - blocks_->frames_ready(), now_hns())) {
        Sleep(poll_ms_);
      }
    }
    latency_secs_ = blocks_->take(want, out, now_hns());
  }

  double capture_latency_secs() const override { return latency_secs_; }

  void close() override {
    if (!client_) return;
    const bool was_started = std::exchange(started_, false);
    const HRESULT hr = was_started ? client_->Stop() : S_OK;
    capture_.Reset();
    client_.Reset();
    blocks_.reset();
    check(hr, "Stopping the stream");
  }

 private:
  // Hands the next packet to the assembler, if one is ready. Returns whether there was one.
  bool take_packet() {
    UINT32 size = 0;
    check(capture_->GetNextPacketSize(&size), "Waiting for audio");
    if (size == 0) return false;
    BYTE* data = nullptr;
    UINT32 n = 0;
    DWORD flags = 0;
    UINT64 qpc_hns = 0;
    check(capture_->GetBuffer(&data, &n, &flags, nullptr, &qpc_hns), "Reading audio");
    const std::int64_t now = now_hns();
    // A discontinuity (frames lost while the analysis was slow) needs nothing: the frames that
    // follow carry their own time.
    std::optional<std::int64_t> start;
    if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) == 0 && qpc_hns != 0) {
      start = static_cast<std::int64_t>(qpc_hns);
    }
    std::span<const float> samples;
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data) {
      samples = {reinterpret_cast<const float*>(data),
                 static_cast<std::size_t>(n) * static_cast<std::size_t>(channels_)};
    }
    blocks_->add_packet(samples, n, start, now);
    check(capture_->ReleaseBuffer(n), "Releasing audio");
    return true;
  }

  // Declared first, destroyed last: the COM objects below need it.
  ComScope com_;
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  int channels_ = 0;
  bool started_ = false;
  DWORD poll_ms_ = MAX_POLL_MS;
  // Set up once the stream runs; gone after close().
  std::optional<LoopbackBlockAssembler> blocks_;
  double latency_secs_ = 0.0;
};

// COM is set up per capture thread, in the multithreaded apartment; listing and opening also
// work on threads that have not done so.
class WindowsLoopbackCapture final : public LoopbackCapture {
 public:
  void thread_init() override { com_initialised_ = SUCCEEDED(CoInitializeEx(nullptr, 0)); }
  // CoUninitialize only balances a successful CoInitializeEx; after a failed one (another
  // apartment model on this thread) it would tear down someone else's COM.
  void thread_uninit() override {
    if (com_initialised_) CoUninitialize();
    com_initialised_ = false;
  }

  std::vector<LoopbackEndpoint> list_endpoints() override {
    ComScope com;
    const ComPtr<IMMDeviceEnumerator> enumerator = make_enumerator();
    std::vector<LoopbackEndpoint> out;
    for (const RenderEndpoint& ep : render_endpoints(*enumerator.Get())) {
      out.push_back({ep.name, true});
    }
    return out;
  }

  std::unique_ptr<LoopbackRecorder> open(const LoopbackEndpoint& endpoint,
                                         int sample_rate) override {
    if (!endpoint.is_loopback) {
      throw LoopbackError("'" + endpoint.name + "' is not a loopback endpoint");
    }
    if (sample_rate <= 0) {
      throw LoopbackError("Invalid sample rate " + std::to_string(sample_rate) + " Hz");
    }
    ComScope com;
    const ComPtr<IMMDeviceEnumerator> enumerator = make_enumerator();
    for (const RenderEndpoint& ep : render_endpoints(*enumerator.Get())) {
      if (ep.name == endpoint.name) {
        return std::make_unique<WasapiRecorder>(*ep.device.Get(), ep.name, sample_rate);
      }
    }
    throw LoopbackError("The output device '" + endpoint.name + "' is no longer there");
  }

 private:
  static thread_local bool com_initialised_;
};

thread_local bool WindowsLoopbackCapture::com_initialised_ = false;

}  // namespace

std::shared_ptr<LoopbackCapture> make_wasapi_loopback_capture() {
  return std::make_shared<WindowsLoopbackCapture>();
}

}  // namespace korvane

#endif  // _WIN32
