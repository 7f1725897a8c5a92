// The project writer: the document of the live session, its assets and the staged write.
#include "persistence/project_writer.h"

#include <atomic>
#include <chrono>

namespace tw {

std::string MakeProjectSaveToken() {
  static std::atomic<uint64_t> counter{0};
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return std::to_string(nanos) + "_" + std::to_string(counter.fetch_add(1));
}

std::string SerializeProjectJson(const nlohmann::json& doc) {
  return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace tw
