/*
 * Renders JSON objects as single output lines and uses a trial dump with the strict writer to
 * decide when a text needs its hex twin.
 */
#include "Json.h"

#include <cstdio>

#include "Text.h"

namespace QORV::Tools {

bool IsUtf8(const std::string& text) {
  // The strict writer refuses what is not UTF-8: the one judge of it.
  try {
    static_cast<void>(Json(text).dump());
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

void PutText(Json& object, const std::string& key, const void* data,
             std::size_t size) {
  const std::string text(static_cast<const char*>(data), size);
  object[key] = text;
  // The lone byte ff under "name" adds "name_hex" with "ff".
  if (!IsUtf8(text)) object[key + "_hex"] = Hex(data, size);
}

std::string JsonLine(const Json& object) {
  // With the replace handler, bytes that PutText stored raw do not make dump throw.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void PrintJsonLine(const Json& object) {
  const std::string line = JsonLine(object);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace QORV::Tools
