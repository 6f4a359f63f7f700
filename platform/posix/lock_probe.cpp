// The lock probe before every transfer: SHARE refused a read or write over
// a region that another handle holds locked, and the host's advisory locks
// do not, so the host asks (see the lock comment in files.cpp). Its own
// piece of the platform, so that the benchmark can measure its price with
// a variant that leaves it out (bench/lock_probe_none.cpp), chosen at
// build time like every other piece.
#include <fcntl.h>

#include <cstring>

#include "platform/host.h"
#include "platform/posix/retry.h"

namespace host {

// A failing probe (EINVAL, ENOLCK, EOPNOTSUPP: no locks on this file
// system) refuses nothing; neither does any other failure, which the
// transfer itself will then meet and report. Locks held through the same
// description, or a duplicate of it, are never reported to it, exactly as
// SHARE lets the locking handle through; a lock that this process holds
// through another open of the file is, since each DOS open is a file table
// entry of its own.
bool TransferRefused(Handle h, bool forWrite, uint64_t offset, uint64_t length) {
  int fd = static_cast<int>(h);
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = forWrite ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  if (RetryOnEintr([&] { return fcntl(fd, F_OFD_GETLK, &fl); }) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace host
