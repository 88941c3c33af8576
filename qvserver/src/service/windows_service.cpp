/*
 * Refuses service mode on this system: the arguments go unread and the caller gets an error.
 */
#include "qvserver/src/service/windows_service.hpp"

namespace qv {

Result<void> start_service_mode(const std::string&, const std::filesystem::path&,
                                const std::optional<std::filesystem::path>&) {
  return fail(std::string(kNoServiceManager));
}

}  // namespace qv
