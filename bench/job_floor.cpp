// job_floor: what the job costs at the least, on the board's own disk, to
// set a run's time against.
//
//   job_floor floor USER.SL2 BYTES COMMITS OUT
//     One sequential read of USER.SL2 (in pieces of 65,280 bytes, the
//     run's batches), then one sequential write of BYTES into OUT (the
//     size of the ALIAS.SL2 the run leaves) with COMMITS commits spread
//     evenly through it, the last at its end: with COMMITS 1, the run's
//     one write and one commit, the floor of the job with nothing else.
//     OUT is removed afterwards, and its removal committed (its directory
//     synced), outside the time: on a file system mounted with discard the
//     next commit would otherwise pay for discarding its blocks.
// Prints seconds=S (and read, bytes, commits), S to a tenth of a
// millisecond. A benchmark tool: plain POSIX calls, no part of the
// program.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const char* what, const char* path) {
  std::fprintf(stderr, "job_floor: %s %s\n", what, path);
  return 2;
}

bool WriteAll(int fd, const uint8_t* data, size_t count, off_t at) {
  while (count > 0) {
    ssize_t n = pwrite(fd, data, count, at);
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

int Floor(const char* userPath, int64_t bytes, int64_t commits, const char* out) {
  Clock::time_point start = Clock::now();
  int in = open(userPath, O_RDONLY);
  if (in < 0) return Fail("cannot open", userPath);
  std::vector<uint8_t> batch(65280);
  int64_t read = 0;
  for (ssize_t n; (n = ::read(in, batch.data(), batch.size())) > 0;) read += n;
  close(in);
  int fd = open(out, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail("cannot create", out);
  if (commits < 1) commits = 1;
  std::vector<uint8_t> piece(static_cast<size_t>(bytes / commits + 1), 0x5A);
  int64_t done = 0;
  for (int64_t i = 1; i <= commits; ++i) {
    int64_t upTo = bytes * i / commits;
    if (!WriteAll(fd, piece.data(), static_cast<size_t>(upTo - done), done)) return Fail("cannot write", out);
    done = upTo;
    fsync(fd);
  }
  close(fd);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  unlink(out);
  std::string directory = out;
  size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  std::printf("seconds=%.4f\nread=%lld\nbytes=%lld\ncommits=%lld\n", seconds, static_cast<long long>(read),
              static_cast<long long>(bytes), static_cast<long long>(commits));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "floor" && argc == 6) {
    long long bytes = std::atoll(argv[3]), commits = std::atoll(argv[4]);
    if (bytes >= 0 && bytes <= (1LL << 31) && commits >= 0 && commits <= 1000000)
      return Floor(argv[2], bytes, commits, argv[5]);
  }
  std::fprintf(stderr, "usage: job_floor floor USER.SL2 BYTES COMMITS OUT\n");
  return 2;
}
