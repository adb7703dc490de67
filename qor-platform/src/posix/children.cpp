// The owned-children registry on Linux: a set of pids behind one mutex.

#include "qor/platform/children.hpp"

#include <mutex>
#include <unordered_set>

namespace qor::platform {
namespace {
struct Registry {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void register_owned_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pids.insert(pid);
}

void unregister_owned_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.pids.erase(pid);
}

bool is_owned_child(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.pids.contains(pid);
}

}  // namespace qor::platform
