/*
 * Reads an audio file as interleaved floats, handing out a block of frames per call. Opening tries
 * the libFLAC reader first, when the build has it, and passes whatever that one declines to
 * libsndfile. The FLAC side is pull-driven: a read runs the decoder, whose callbacks fetch file
 * bytes, write samples straight into the caller's buffer and keep the surplus for the next read. A
 * read shorter than asked means the end or a fault, and error() tells which.
 */
#include "audio_reader.h"

#include <sndfile.h>
#if KORVANE_HAVE_FLAC
#include <FLAC/stream_decoder.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane::tools {
namespace {

// Takes over an already opened handle and closes it on destruction, so whoever passes it in must
// not close it.
class SndfileReader final : public AudioReader {
 public:
  SndfileReader(SNDFILE* file, const SF_INFO& info) : file_(file), info_(info) {}
  ~SndfileReader() override { sf_close(file_); }
  int channels() const override { return info_.channels; }
  int sample_rate() const override { return info_.samplerate; }
  std::size_t read(float* out, std::size_t frames) override {
    const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(frames));
    // A negative count would turn into a huge size in the cast, so it is reported as nothing read.
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
  std::optional<std::string> error() const override {
    if (sf_error(file_) == SF_ERR_NO_ERROR) return std::nullopt;
    return std::string(sf_strerror(file_));
  }

 private:
  SNDFILE* file_;
  SF_INFO info_;
};

#if KORVANE_HAVE_FLAC
constexpr std::size_t READ_BUFFER_BYTES = 1 << 16;
constexpr const char* LOST_SYNC = "Error : flac decoder lost sync.";

// Frames [first, first + count) of one decoded block, interleaved and scaled to full scale.
void interleave(const FLAC__int32* const channel[], int channels, std::size_t first,
                std::size_t count, float scale, float* out) {
  // Shared by the vector loop and the scalar loop after it: with 10 stereo frames, SSE2 does 0 to
  // 7 and the scalar loop 8 and 9.
  std::size_t i = 0;
  if (channels == 2) {
    const FLAC__int32* l = channel[0] + first;
    const FLAC__int32* r = channel[1] + first;
#if defined(__SSE2__)
    const __m128 s = _mm_set1_ps(scale);
    for (; i + 4 <= count; i += 4) {
      const __m128 lv =
          _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(l + i))), s);
      const __m128 rv =
          _mm_mul_ps(_mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i))), s);
      // The low halves interleave to l0 r0 l1 r1, the high halves to l2 r2 l3 r3. Unaligned loads
      // and stores are needed because both the first frame and the output position are arbitrary.
      _mm_storeu_ps(out + 2 * i, _mm_unpacklo_ps(lv, rv));
      _mm_storeu_ps(out + 2 * i + 4, _mm_unpackhi_ps(lv, rv));
    }
#endif
    for (; i < count; ++i) {
      out[2 * i] = static_cast<float>(l[i]) * scale;
      out[2 * i + 1] = static_cast<float>(r[i]) * scale;
    }
    return;
  }
  const auto n = static_cast<std::size_t>(channels);
  // Goes channel by channel with a stride of n: with 6 channels, frame 2 of channel 1 lands at
  // out[13].
  for (std::size_t c = 0; c < n; ++c) {
    const FLAC__int32* in = channel[c] + first;
    for (i = 0; i < count; ++i) out[i * n + c] = static_cast<float>(in[i]) * scale;
  }
}

// Usable only after start() has returned true; before that the channel count is 0, and read()
// divides by it.
class FlacReader final : public AudioReader {
 public:
  FlacReader() : decoder_(FLAC__stream_decoder_new()) {}
  ~FlacReader() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
    // Closed in the destructor body, while buffer_, which stdio still uses, exists; members are
    // destroyed afterwards.
    if (file_) std::fclose(file_);
  }

  // False when the file is not a FLAC stream this reader serves (libsndfile then reads it, and
  // reports what is wrong with it).
  bool start(const std::string& path) {
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) return false;
    // The decoder asks for a few kilobytes at a time; the file comes in far fewer reads.
    buffer_.resize(READ_BUFFER_BYTES);
    // Has to come before the first read on the stream, and buffer_ must not be resized from here
    // on.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
    char magic[4];
    // Anything ahead of the signature, such as an ID3 tag, makes this reader decline the file.
    if (std::fread(magic, 1, 4, file_) != 4 || std::memcmp(magic, "fLaC", 4) != 0) return false;
    std::rewind(file_);
    // The order matters: the metadata pass fills in the fields tested after it. A total of 0 means
    // the length is unknown, and read() needs it to know where to stop.
    return decoder_ &&
           FLAC__stream_decoder_init_stream(decoder_, on_read, nullptr, nullptr, nullptr, on_eof,
                                            on_write, on_metadata, on_error,
                                            this) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
           FLAC__stream_decoder_process_until_end_of_metadata(decoder_) && have_info_ && !error_ &&
           (bits_ == 8 || bits_ == 16 || bits_ == 24) && total_ > 0;
  }

  int channels() const override { return channels_; }
  int sample_rate() const override { return rate_; }

  // Serves leftovers first, then decodes. With blocks of 4096 frames, a read of 1000 leaves 3096
  // in carry_; a following read of 4000 takes those and 904 from the next block.
  std::size_t read(float* out, std::size_t frames) override {
    const auto n = static_cast<std::size_t>(channels_);
    std::size_t done = std::min(frames, (carry_.size() - carry_pos_) / n);
    std::copy_n(carry_.data() + carry_pos_, done * n, out);
    carry_pos_ += done * n;
    dest_ = out + done * n;
    room_ = frames - done;
    // Room is left only if carry_ has been used up, so on_write can overwrite it without losing
    // frames.
    while (room_ > 0 && !error_ && delivered_ < total_) {
      if (!FLAC__stream_decoder_process_single(decoder_)) break;
      if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
    }
    done = frames - room_;
    room_ = 0;
    dest_ = nullptr;
    return done;
  }

  // Meaningful once read() has come up short; in mid-stream the delivered count is below the total
  // as well.
  std::optional<std::string> error() const override {
    if (error_) return error_;
    // A stream that ends before its header's length was cut short.
    if (delivered_ < total_) return std::string(LOST_SYNC);
    return std::nullopt;
  }

 private:
  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                               std::size_t* bytes, void* self) {
    FILE* f = static_cast<FlacReader*>(self)->file_;
    *bytes = std::fread(buffer, 1, *bytes, f);
    if (*bytes > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    return std::ferror(f) ? FLAC__STREAM_DECODER_READ_STATUS_ABORT
                          : FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }

  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* self) {
    return std::feof(static_cast<FlacReader*>(self)->file_) != 0;
  }

  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*,
                                                 const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* self) {
    auto& r = *static_cast<FlacReader*>(self);
    // The scale and the buffer sizes follow from the header's values, so a frame that differs
    // would be misscaled or overrun the output.
    if (static_cast<int>(frame->header.channels) != r.channels_ ||
        static_cast<int>(frame->header.bits_per_sample) != r.bits_) {
      r.error_ = "Error : flac channel changed mid stream.";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // No more than the stream says it holds.
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(frame->header.blocksize, r.total_ - r.delivered_));
    // Counts the surplus put in carry_ too, so this can reach total_ while read() still has frames
    // to hand out.
    r.delivered_ += count;
    const std::size_t now = std::min(count, r.room_);
    const auto n = static_cast<std::size_t>(r.channels_);
    interleave(buffer, r.channels_, 0, now, r.scale_, r.dest_);
    r.dest_ += now * n;
    r.room_ -= now;
    // The rest waits for the next read.
    r.carry_.resize((count - now) * n);
    r.carry_pos_ = 0;
    interleave(buffer, r.channels_, now, count - now, r.scale_, r.carry_.data());
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self) {
    auto& r = *static_cast<FlacReader*>(self);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const FLAC__StreamMetadata_StreamInfo& info = m->data.stream_info;
    r.have_info_ = true;
    r.channels_ = static_cast<int>(info.channels);
    r.rate_ = static_cast<int>(info.sample_rate);
    r.bits_ = static_cast<int>(info.bits_per_sample);
    r.total_ = info.total_samples;
    // For 16 bits this is 1/32768, so -32768 becomes -1.0 and 32767 stays just below 1.0.
    r.scale_ = 1.0f / static_cast<float>(1u << (r.bits_ - 1));
  }

  // libsndfile's texts for the same faults, so that a damaged file reads the same either way.
  static const char* error_text(FLAC__StreamDecoderErrorStatus status) {
    switch (status) {
      case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
        return LOST_SYNC;
      case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
        return "Error : bad flac header.";
      default:
        return "Error : unknown error in flac decoder.";
    }
  }

  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                       void* self) {
    auto& r = *static_cast<FlacReader*>(self);
    // The first fault is kept, and setting it also ends the loop in read() or makes start() fail.
    if (!r.error_) r.error_ = error_text(status);
  }

  FLAC__StreamDecoder* decoder_;
  FILE* file_ = nullptr;
  std::vector<char> buffer_;  // the file's stdio buffer
  bool have_info_ = false;
  int channels_ = 0, rate_ = 0, bits_ = 0;
  std::uint64_t total_ = 0, delivered_ = 0;
  float scale_ = 1.0f;
  float* dest_ = nullptr;  // where the decoded frames go during a read, and how many still fit
  std::size_t room_ = 0;
  std::vector<float> carry_;  // decoded frames beyond the last read's end, interleaved
  std::size_t carry_pos_ = 0;
  std::optional<std::string> error_;
};

#endif

}  // namespace

// Null means declined; the discarded reader has closed its file by then, so the caller can open
// the path afresh.
std::unique_ptr<AudioReader> AudioReader::open_flac(const std::string& path) {
#if KORVANE_HAVE_FLAC
  if (auto flac = std::make_unique<FlacReader>(); flac->start(path)) return flac;
#else
  (void)path;
#endif
  return nullptr;
}

// Writes to error only when it returns null.
std::unique_ptr<AudioReader> AudioReader::open(const std::string& path, std::string& error) {
  if (auto flac = open_flac(path)) return flac;
  // libsndfile expects a zeroed format when opening for reading.
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // A failed open yields no handle, so the library is asked for its global error through null.
    error = sf_strerror(nullptr);
    // On Windows the system's text of a failed open ends in a line break of its own.
    while (!error.empty() &&
           (error.back() == '\n' || error.back() == '\r' || error.back() == ' ')) {
      error.pop_back();
    }
    return nullptr;
  }
  return std::make_unique<SndfileReader>(file, info);
}

}  // namespace korvane::tools
