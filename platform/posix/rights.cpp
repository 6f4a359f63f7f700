// The POSIX host's rights of a run (platform/host.h): whether it runs as
// the superuser, and the identity a root run takes on a board that
// another user owns or may write, as a privileged tool does before it
// works in someone else's directory: the user's groups, its group, its
// uid, each for good (real, effective and saved), so nothing of root's
// is left to act with.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/host.h"

bool host::Superuser() { return geteuid() == 0; }

DosCode host::TakeIdentity(uint32_t uid, uint32_t gid, char (&cause)[128]) {
  cause[0] = '\0';
  char buffer[4096];
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0) found = nullptr;
  gid_t group = found != nullptr ? found->pw_gid : static_cast<gid_t>(gid);
  // A user the system does not know by name has no supplementary groups
  // to take: only the group of what it owns.
  int grouped = found != nullptr ? initgroups(found->pw_name, group) : setgroups(1, &group);
  if (grouped != 0) {
    std::snprintf(cause, sizeof cause, "its groups could not be taken (%s)", std::strerror(errno));
    return DosAccessDenied;
  }
  if (setresgid(group, group, group) != 0) {
    std::snprintf(cause, sizeof cause, "its group could not be taken (%s)", std::strerror(errno));
    return DosAccessDenied;
  }
  if (setresuid(static_cast<uid_t>(uid), static_cast<uid_t>(uid), static_cast<uid_t>(uid)) != 0) {
    std::snprintf(cause, sizeof cause, "its uid could not be taken (%s)", std::strerror(errno));
    return DosAccessDenied;
  }
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (getresuid(&r, &e, &s) != 0 || getresgid(&rg, &eg, &sg) != 0 || r != uid || e != uid || s != uid ||
      rg != group || eg != group || sg != group) {
    std::snprintf(cause, sizeof cause, "the system did not give it fully");
    return DosAccessDenied;
  }
  return DosOk;
}
