#include "jobrunner/job.h"

#include "common/text.h"
#include "json_io/json_io.h"

namespace jobrunner {

namespace json = common::json;
using common::format;

std::string_view to_string(Refusal r) {
  switch (r) {
    case Refusal::NotRegular: return "NotRegular";
    case Refusal::TooLarge: return "TooLarge";
    case Refusal::WritableByOthers: return "WritableByOthers";
  }
  return "NotRegular";
}

JobResult JobResult::make_error(std::string code, std::string message) {
  JobResult r;
  r.error = std::move(code);
  r.message = std::move(message);
  return r;
}

std::string JobResult::encode() const {
  json::Value v = json::Value::object();
  if (error) v.set("error", *error);
  if (message) v.set("message", *message);
  if (monitors) v.set("monitors", *monitors);
  if (files) {
    json::Value list = json::Value::array();
    for (const auto& f : *files) list.push(f);
    v.set("files", std::move(list));
  }
  if (pid) v.set("pid", *pid);
  return json::write(v);
}

bool valid_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

namespace {

const char* kind_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "a boolean";
    case json::Kind::Integer: return "an integer";
    case json::Kind::Float: return "a floating point number";
    case json::Kind::String: return "a string";
    case json::Kind::Array: return "an array";
    case json::Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace

common::Result<Job, std::string> read_job(std::string_view bytes) {
  auto at = [&](std::string_view what, std::size_t offset) {
    return common::err(json_io::describe_parse_error(bytes, what, offset));
  };
  std::string_view trimmed = common::trim(bytes);
  std::size_t end = static_cast<std::size_t>(trimmed.data() - bytes.data()) + trimmed.size();

  auto parsed = json::parse(bytes);
  if (!parsed) {
    std::size_t offset = json_io::error_offset(bytes, parsed.error());
    if (auto key = json_io::repeated_member(parsed.error())) return at(format("duplicate field `{}`", *key), offset);
    return at(parsed.error().message, offset);
  }
  const json::Value& v = *parsed;
  if (!v.is_object()) return at(format("invalid type: {}, expected a job object", kind_name(v)), end);

  Job job;
  bool have_id = false, have_type = false;
  auto wrong = [&](const std::string& key, const json::Value& value, std::string_view expected) {
    return at(format("invalid type: {}, expected {} for `{}`", kind_name(value), expected, key), end);
  };
  for (const auto& [key, value] : v.as_object()) {
    auto str = [&](std::string& into) {
      if (!value.is_string()) return false;
      into = value.as_string();
      return true;
    };
    auto u64 = [&](std::uint64_t& into) {
      auto n = value.as_u64();
      if (!n) return false;
      into = *n;
      return true;
    };
    bool ok = true;
    std::string_view expected = "a string";
    if (key == "id") {
      ok = str(job.id);
      have_id = true;
    } else if (key == "type") {
      ok = str(job.type);
      have_type = true;
    } else if (key == "monitor") {
      ok = u64(job.monitor);
      expected = "an unsigned integer";
    } else if (key == "timeout_s") {
      ok = u64(job.timeout_s);
      expected = "an unsigned integer";
    } else if (key == "title") {
      ok = str(job.title);
    } else if (key == "body") {
      ok = str(job.body);
    } else if (key == "trusted") {
      ok = value.is_bool();
      if (ok) job.trusted = value.as_bool();
      expected = "a boolean";
    } else if (key == "program") {
      ok = str(job.program);
    } else if (key == "args") {
      expected = "an array of strings";
      ok = value.is_array();
      for (std::size_t i = 0; ok && i < value.as_array().size(); ++i) {
        ok = value.as_array()[i].is_string();
        if (ok) job.args.push_back(value.as_array()[i].as_string());
      }
    } else if (key == "env") {
      expected = "an object of strings";
      ok = value.is_object();
      for (std::size_t i = 0; ok && i < value.as_object().size(); ++i) {
        const auto& [name, setting] = value.as_object()[i];
        ok = setting.is_string();
        if (ok) job.env.emplace_back(name, setting.as_string());
      }
    } else if (key == "socket") {
      ok = str(job.socket);
    } else if (key == "stderr") {
      ok = str(job.stderr_path);
    } else if (key == "exit_file") {
      ok = str(job.exit_file);
    }
    if (!ok) return wrong(key, value, expected);
  }
  if (!have_id) return at("missing field `id`", end);
  if (!have_type) return at("missing field `type`", end);
  return job;
}

}  // namespace jobrunner
