#pragma once
// Picking the encoder for a tier: the known backends in tier order, those whose
// capabilities cover the codec and size, and the first that opens a session.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "encode/caps.h"
#include "encode/encoder.h"

namespace encode::select {

struct SelectError {
  Codec codec;
  uint32_t width, height;
  std::string message() const;  // "no compiled encoder does H264 at 320x240"
};

// The backends compiled into this program, by name: how to learn their capabilities
// and how to open an encoder. Tests put their own in.
struct Compiled {
  std::function<const BackendCaps&()> videotoolbox_caps;
  std::function<common::Result<std::unique_ptr<Encoder>, Error>(const EncoderParams&)> videotoolbox_create;
};
// The system encoder's probe and create (the default).
Compiled system_backends();

std::vector<const BackendCaps*> in_tier_order(const std::vector<BackendCaps>& list);
std::vector<std::string> chain_for(const std::vector<const BackendCaps*>& ordered, Codec codec, uint32_t width,
                                   uint32_t height);
bool probe_further(std::vector<BackendCaps>& list, const Compiled& compiled = system_backends());
common::Result<std::pair<std::string, std::unique_ptr<Encoder>>, Error> create(
    std::vector<BackendCaps>& list, const EncoderParams& params, const Compiled& compiled = system_backends());
std::vector<BackendCaps> without(const std::vector<BackendCaps>& list, const std::string& name);
std::vector<BackendCaps> probe_all(const std::vector<std::string>& names, const Compiled& compiled = system_backends());
std::vector<CodecCaps> codec_caps(const std::vector<BackendCaps>& list);

}  // namespace encode::select
