#pragma once
// The registry of child processes that some part of this process waits for (terminal sessions,
// key translators). Code that reaps processes it did not start (the shell information files'
// liveness repair) skips every pid listed here, so no exit status is ever taken from its owner.

#include <sys/types.h>

namespace qor::platform {

void register_owned_child(pid_t pid);
void unregister_owned_child(pid_t pid);
bool is_owned_child(pid_t pid);

}  // namespace qor::platform
