// lock_watch: how long other nodes find a board's files locked, and what
// that costs a node that wants one of the locks. Watches the header region
// (bytes 0..11) of each file named, through a descriptor of its own, with
// F_OFD_GETLK about every millisecond (a probe takes no lock, so the
// watched program is not disturbed), until SIGINT or SIGTERM. A file that
// does not exist yet is opened as soon as it does.
//
//   lock_watch [--every SECONDS] FILE...
//
// Prints "watching" once the probes have begun, and at the end, per file
// (FILE its last name):
//   held_longest_FILE=S   the longest stretch it was found locked
//   held_total_FILE=S     all the stretches together
//   refused_FILE=N        the most times in a row a node would be refused
//                         that tries the lock every SECONDS (default 0.5,
//                         the board's wait of 9 ticks between attempts),
//                         whatever the moment of its first attempt: the
//                         attempts are laid over the stretches recorded
//                         at every phase, a millisecond apart, and the
//                         worst phase is told (two stretches with a gap
//                         shorter than SECONDS between them can refuse
//                         one node in a row)
// A stretch runs from the first probe that found the lock held to the
// first that found it free, so it is at most a probe's interval too long.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

struct Stretch {
  double From, To;
};

struct Watched {
  std::string Path, Label;
  int Fd = -1;
  double HeldSince = -1;
  std::vector<Stretch> Held;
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

// The most attempts in a row, one every `every` seconds from `first` to
// `last`, that fall into one of the stretches (in time order).
int RefusedInRow(const std::vector<Stretch>& held, double first, double last, double every) {
  int longest = 0, row = 0;
  size_t s = 0;
  for (double t = first; t <= last; t += every) {
    while (s < held.size() && held[s].To < t) ++s;
    bool refused = s < held.size() && held[s].From <= t;
    row = refused ? row + 1 : 0;
    if (row > longest) longest = row;
  }
  return longest;
}

int Usage() {
  std::fprintf(stderr, "usage: lock_watch [--every SECONDS] FILE...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double every = 0.5;
  std::vector<Watched> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--every") {
      if (i + 1 >= argc) return Usage();
      char* end = nullptr;
      every = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || !(every >= 0.01 && every <= 60)) return Usage();
      continue;
    }
    Watched w;
    w.Path = arg;
    size_t slash = w.Path.rfind('/');
    w.Label = slash == std::string::npos ? w.Path : w.Path.substr(slash + 1);
    files.push_back(w);
  }
  if (files.empty()) return Usage();
  signal(SIGINT, Stop);
  signal(SIGTERM, Stop);
  double began = Now();
  std::printf("watching\n");
  std::fflush(stdout);
  while (!stop) {
    double now = Now();
    for (Watched& w : files) {
      if (w.Fd < 0) w.Fd = open(w.Path.c_str(), O_RDONLY);
      bool held = w.Fd >= 0 && HeldByOther(w.Fd);
      if (held && w.HeldSince < 0) w.HeldSince = now;
      if (!held && w.HeldSince >= 0) {
        w.Held.push_back({w.HeldSince, now});
        w.HeldSince = -1;
      }
    }
    usleep(1000);
  }
  double ended = Now();
  for (Watched& w : files) {
    if (w.HeldSince >= 0) w.Held.push_back({w.HeldSince, ended});
    double longest = 0, total = 0;
    for (const Stretch& s : w.Held) {
      total += s.To - s.From;
      if (s.To - s.From > longest) longest = s.To - s.From;
    }
    int refused = 0;
    for (double phase = 0; phase < every; phase += 0.001) {
      int row = RefusedInRow(w.Held, began + phase, ended, every);
      if (row > refused) refused = row;
    }
    std::printf("held_longest_%s=%.3f\nheld_total_%s=%.3f\nrefused_%s=%d\n", w.Label.c_str(), longest,
                w.Label.c_str(), total, w.Label.c_str(), refused);
  }
  return 0;
}
