// The audio file reader of korvane-analyze: interleaved float frames from any file libsndfile
// reads. FLAC files of 8 to 24 bits (the usual case for recorded music) are decoded by libFLAC
// straight into the caller's buffer: libsndfile's own FLAC path copies every frame twice,
// converts sample by sample and reads the file in small pieces, almost a tenth of a whole run
// on a FLAC file. The samples are the same either way: an integer of at most 24 bits scaled
// by a power of two is exact in float, so each one is the sample divided by 2^(bits - 1)
// whichever way it is computed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvane::tools {

class AudioReader {
 public:
  virtual ~AudioReader() = default;
  // An open reader, or absent with `error` set to libsndfile's reason.
  static std::unique_ptr<AudioReader> open(const std::string& path, std::string& error);
  // libFLAC's reader alone: absent when the file is not a FLAC stream of 8, 16 or 24 bits with
  // its length in the header (or the program is built without libFLAC).
  static std::unique_ptr<AudioReader> open_flac(const std::string& path);

  virtual int channels() const = 0;
  virtual int sample_rate() const = 0;
  // Up to `frames` frames into `out` (frames × channels floats, full scale ±1); fewer only at
  // the end of the file or on a read error.
  virtual std::size_t read(float* out, std::size_t frames) = 0;
  // Why the reading stopped early (absent at a clean end of the file).
  virtual std::optional<std::string> error() const = 0;
};

}  // namespace korvane::tools
