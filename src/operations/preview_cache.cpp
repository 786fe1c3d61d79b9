#include "operations/preview_cache.h"

#include <system_error>

namespace hk {

std::filesystem::path preview_cache_dir() {
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error) temporary = "/tmp";
  return temporary / "tidewatch-preview";
}

void cleanup_preview_cache() {
  std::error_code ignored;
  std::filesystem::remove_all(preview_cache_dir(), ignored);
}

}  // namespace hk
