#include "apps/apps.hpp"

namespace kirv::apps {

bool ValidBundleID(std::string_view id) {
  return id.find('.') != std::string_view::npos && id.find('/') == std::string_view::npos &&
         id.find(' ') == std::string_view::npos && !id.starts_with('.');
}

}  // namespace kirv::apps
