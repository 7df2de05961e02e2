#pragma once
// The compression-session role: what the encoder session asks of the system's video
// encoder service. Calls answer with signed 32-bit statuses (0 is success), properties
// may be refused one by one, encoded frames come back through a callback on a thread
// the role owns, as sample buffers whose data holds length-prefixed NAL units and whose
// format description holds the parameter sets. Backends: x264/x265 (linux) and a
// scriptable fake.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/pixel_buffer.h"

namespace encode::compression {

using Status = int32_t;
using Bytes = std::vector<uint8_t>;

// Statuses the backends answer with.
inline constexpr Status kOk = 0;
inline constexpr Status kPropertyNotSupported = -12900;
inline constexpr Status kInvalidParameter = -12902;
inline constexpr Status kInvalidSession = -12903;
inline constexpr Status kAllocationFailed = -12904;
inline constexpr Status kEncoderNotFound = -12908;
inline constexpr Status kEncoderFailed = -12911;

// Information flags of an output.
inline constexpr uint32_t kFrameDropped = 2;

constexpr uint32_t fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}
inline constexpr uint32_t kAvc1 = fourcc('a', 'v', 'c', '1');
inline constexpr uint32_t kHvc1 = fourcc('h', 'v', 'c', '1');

// A dictionary entry: a boolean, a number (integer or float), a text or an array.
struct Value {
  std::variant<bool, int64_t, double, std::string, std::vector<Value>> v;
  Value() : v(false) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(int i) : v(int64_t{i}) {}
  Value(double d) : v(d) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::vector<Value> a) : v(std::move(a)) {}
  bool operator==(const Value&) const = default;
};
using Dictionary = std::map<std::string, Value>;

// Keys.
namespace key {
// Encoder list entries.
inline constexpr const char* kCodecType = "CodecType";
inline constexpr const char* kIsHardwareAccelerated = "IsHardwareAccelerated";
inline constexpr const char* kInstanceLimit = "InstanceLimit";
inline constexpr const char* kEncoderName = "EncoderName";
inline constexpr const char* kMaxWidth = "MaxWidth";
inline constexpr const char* kMaxHeight = "MaxHeight";
// Encoder options.
inline constexpr const char* kRequireHardware = "RequireHardwareAcceleratedVideoEncoder";
inline constexpr const char* kEnableHardware = "EnableHardwareAcceleratedVideoEncoder";
inline constexpr const char* kEnableLowLatencyRateControl = "EnableLowLatencyRateControl";
// Source buffer attributes.
inline constexpr const char* kPixelFormatType = "PixelFormatType";
inline constexpr const char* kWidth = "Width";
inline constexpr const char* kHeight = "Height";
// Supported-property entries.
inline constexpr const char* kSupportedMaximum = "MaximumValue";
// Session properties.
inline constexpr const char* kRealTime = "RealTime";
inline constexpr const char* kAllowFrameReordering = "AllowFrameReordering";
inline constexpr const char* kMaxKeyFrameInterval = "MaxKeyFrameInterval";
inline constexpr const char* kExpectedFrameRate = "ExpectedFrameRate";
inline constexpr const char* kMaxFrameDelayCount = "MaxFrameDelayCount";
inline constexpr const char* kPrioritizeSpeed = "PrioritizeEncodingSpeedOverQuality";
inline constexpr const char* kProfileLevel = "ProfileLevel";
inline constexpr const char* kAverageBitRate = "AverageBitRate";
inline constexpr const char* kDataRateLimits = "DataRateLimits";  // [bytes, seconds]
// Profile-level values.
inline constexpr const char* kH264MainAutoLevel = "H264_Main_AutoLevel";
inline constexpr const char* kHevcMainAutoLevel = "HEVC_Main_AutoLevel";
// Frame properties and sample attachments.
inline constexpr const char* kForceKeyFrame = "ForceKeyFrame";
inline constexpr const char* kNotSync = "NotSync";
}  // namespace key

// Parameter sets (H.264: SPS, PPS; H.265: VPS, SPS, PPS) and the size of every NAL
// length prefix of the samples.
struct FormatDescription {
  uint32_t codec = 0;
  std::vector<Bytes> parameter_sets;
  int nal_length_size = 4;
  Status query_status = kOk;  // what a parameter-set query answers (a fake may fail it)
};

// Parameter set `index` with the set count and the prefix size, as the system reports them.
Status parameter_set_at(const FormatDescription& fd, size_t index, const uint8_t** bytes, size_t* size,
                        size_t* count, int* nal_length_size);

struct SampleBuffer {
  std::optional<std::vector<Dictionary>> attachments;  // one per sample; absent: none
  std::shared_ptr<const FormatDescription> format;     // may be absent
  std::optional<Bytes> data;                           // absent: no data buffer
  Status copy_status = kOk;                            // what copying the data answers
};

// Called on the session's worker thread, never after `invalidate` returned.
using OutputCallback = void (*)(void* refcon, int64_t source_ref, Status status, uint32_t info_flags,
                                const SampleBuffer* sample);

class Session {
 public:
  virtual ~Session() = default;
  virtual Status set_property(const std::string& key, const Value& value) = 0;
  // Property name -> its description (kSupportedMaximum where there is one).
  virtual Status copy_supported_properties(std::map<std::string, Dictionary>* out) = 0;
  virtual Status prepare_to_encode_frames() = 0;
  // Buffers of the session's size and source format; none when the session has no pool.
  virtual platform::PixelBufferPool* pixel_buffer_pool() = 0;
  // Hands one frame over. A session still busy after one frame interval drops the frame
  // before encoding it (no output follows for it). `frame_properties` may be null.
  virtual Status encode_frame(const platform::PixelBuffer& buffer, int64_t pts_ns,
                              const Dictionary* frame_properties, int64_t source_ref) = 0;
  // Returns once every frame queued with a time up to `until_pts_ns` was output.
  virtual Status complete_frames(int64_t until_pts_ns) = 0;
  // Ends the session: waits for the callback in progress; none follows.
  virtual void invalidate() = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual Status copy_encoder_list(std::vector<Dictionary>* out) = 0;
  virtual Status create_session(uint32_t width, uint32_t height, uint32_t codec_type, const Dictionary& encoder_options,
                                const Dictionary& source_attributes, OutputCallback callback, void* refcon,
                                std::unique_ptr<Session>* out) = 0;
};

// The system in use: the one installed last, else the x264/x265 backend.
System& system();
// Installs `s` for the process (nullptr returns to x264/x265). Call it before the
// encoder list is first read: that list is cached for the process.
void install(std::shared_ptr<System> s);
std::shared_ptr<System> make_linux_system();

}  // namespace encode::compression
