// A second node for the tests: takes an open-file-description write lock
// on a region of a file, says "locked" on standard output and holds it
// until it is ended by a signal. With a fourth argument "probe" it only
// tries the lock and exits 0 when it could have taken it, 1 otherwise;
// "query" asks the same without taking anything (F_OFD_GETLK), so it can
// never refuse another process's lock in the meantime; with "shared" it
// holds a read lock, which refuses writes but not reads.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) return 3;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  bool shared = argc > 4 && std::strcmp(argv[4], "shared") == 0;
  fl.l_type = shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = std::atol(argv[2]);
  fl.l_len = std::atol(argv[3]);
  bool probe = argc > 4 && std::strcmp(argv[4], "probe") == 0;
  if (argc > 4 && std::strcmp(argv[4], "query") == 0) {
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return 3;
    return fl.l_type == F_UNLCK ? 0 : 1;
  }
  if (fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
  if (probe) return 0;
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) pause();
}
