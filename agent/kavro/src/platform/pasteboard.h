// The general pasteboard role: a change count that moves with every new owner of the
// clipboard, the types on offer, their data, and writes that clear the pasteboard and
// put new content on it. One pasteboard per user thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The pasteboard types the clipboard code asks for.
inline constexpr const char* kPasteboardFileUrl = "public.file-url";
inline constexpr const char* kPasteboardPng = "public.png";
inline constexpr const char* kPasteboardTiff = "public.tiff";
inline constexpr const char* kPasteboardString = "public.utf8-plain-text";

// A read refuses content larger than this.
inline constexpr size_t kPasteboardReadCap = 16 * 1024 * 1024;

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // The access behaviour (0 default, 1 ask, 2 always allow, 3 always deny), or nothing
  // where the pasteboard has none.
  virtual std::optional<int64_t> access_behavior() = 0;
  virtual int64_t change_count() = 0;
  virtual std::vector<std::string> types() = 0;
  // Nothing when the type is not on offer, the owner does not answer in time, or the
  // content is over the read cap.
  virtual std::optional<std::vector<uint8_t>> data_for_type(const std::string& type) = 0;
  virtual std::optional<std::string> string_for_type(const std::string& type) = 0;
  // Empties the pasteboard and takes it over; the new change count.
  virtual int64_t clear_contents() = 0;
  virtual bool set_string(const std::string& text, const std::string& type) = 0;
  virtual bool set_data(const std::vector<uint8_t>& data, const std::string& type) = 0;
  // A bitmap of the image data converted to PNG or TIFF, when the image has 1 to
  // `max_pixels` pixels; nothing where no such conversion exists.
  virtual std::optional<std::vector<uint8_t>> image_as_png(const std::vector<uint8_t>& image, uint64_t max_pixels) = 0;
  virtual std::optional<std::vector<uint8_t>> image_as_tiff(const std::vector<uint8_t>& image, uint64_t max_pixels) = 0;
};

}  // namespace platform
