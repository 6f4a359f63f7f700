// lock_watch: how long other nodes find a board's files locked. Watches the
// header region (bytes 0..11) of each file named, through a descriptor of
// its own, with F_OFD_GETLK every millisecond (a probe takes no lock, so
// the watched program is not disturbed), until SIGINT or SIGTERM; then
// prints, per file, held_longest_FILE=S and held_total_FILE=S in seconds
// (to about a millisecond). A file that does not exist yet is opened as
// soon as it does.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t stop = 0;
void Stop(int) { stop = 1; }

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Watched {
  std::string Path, Label;
  int Fd = -1;
  double HeldSince = -1, Longest = 0, Total = 0;
};

bool HeldByOther(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 12;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lock_watch FILE...\n");
    return 2;
  }
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  std::vector<Watched> files;
  for (int i = 1; i < argc; ++i) {
    Watched w;
    w.Path = argv[i];
    size_t slash = w.Path.rfind('/');
    w.Label = slash == std::string::npos ? w.Path : w.Path.substr(slash + 1);
    files.push_back(w);
  }
  std::printf("watching\n");
  std::fflush(stdout);
  while (!stop) {
    double now = Now();
    for (Watched& w : files) {
      if (w.Fd < 0) w.Fd = open(w.Path.c_str(), O_RDONLY);
      bool held = w.Fd >= 0 && HeldByOther(w.Fd);
      if (held && w.HeldSince < 0) w.HeldSince = now;
      if (!held && w.HeldSince >= 0) {
        double span = now - w.HeldSince;
        w.Total += span;
        if (span > w.Longest) w.Longest = span;
        w.HeldSince = -1;
      }
    }
    usleep(1000);
  }
  double now = Now();
  for (Watched& w : files) {
    if (w.HeldSince >= 0) {
      double span = now - w.HeldSince;
      w.Total += span;
      if (span > w.Longest) w.Longest = span;
    }
    std::printf("held_longest_%s=%.3f\nheld_total_%s=%.3f\n", w.Label.c_str(), w.Longest, w.Label.c_str(), w.Total);
  }
  return 0;
}
