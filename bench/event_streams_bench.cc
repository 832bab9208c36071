// Holds N idle event streams open against a running qiro-webapi serve and
// measures what they cost: the server's memory, the request rate and
// latency of other clients while they are held (against a baseline without
// them), how long one change takes to reach every stream, and that the
// heartbeat reaches them all.
//
//   build/bin/event_streams_bench [STREAMS=1000] [SECONDS=5] [CLIENTS=4]
//
// It starts the server itself on a copy of the sample appliance, on a free
// port, and stops it at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads to the end of the stream rather than by file size, since files under /proc report a size
// of zero. A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Resident memory taken from the VmRSS line of /proc: "VmRSS:   5120 kB" gives 5120. Returns -1
// when the line is missing, as it is once the process is gone.
long RssKiB(pid_t pid) {
  const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmRSS:\s+([0-9]+) kB)"))) return -1;
  return std::stol(m[1]);
}

int Threads(pid_t pid) {
  const std::string status = ReadAll("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(Threads:\s+([0-9]+))"))) return -1;
  return std::stoi(m[1]);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open. The answer
// is not read here: it waits in the socket until WaitAll reads it.
int OpenStream(int port, const std::string& token) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const std::string request = "GET /webapi/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n";
  // A short write counts as a failure, because half a request would leave the server waiting for
  // the rest.
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits until every stream has received something containing `marker`;
// the number that did within `ms`.
size_t WaitAll(const std::vector<int>& fds, const std::string& marker, int ms) {
  // Text is gathered per stream, so a marker split over two reads, such as "event: inter" and
  // "face", is still found. It is local to the call: what one call has read, the next does not
  // see.
  std::vector<std::string> got(fds.size());
  std::vector<bool> done(fds.size(), false);
  size_t count = 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (count < fds.size() && Clock::now() < deadline) {
    std::vector<pollfd> p;
    // Maps a poll slot back to its stream, as finished streams are left out of the poll set. With
    // streams 0, 1 and 2 and stream 1 done, slot 1 stands for stream 2.
    std::vector<size_t> index;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!done[i]) {
        p.push_back({fds[i], POLLIN, 0});
        index.push_back(i);
      }
    }
    // The 100 ms limit brings the loop back to its deadline check even when no stream has anything
    // to read.
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t k = 0; k < p.size(); ++k) {
      if ((p[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[8192];
      // The sockets are blocking, so a stream is read once per round, after poll has reported it;
      // whatever remains is picked up in the next round.
      const ssize_t n = read(p[k].fd, buffer, sizeof(buffer));
      const size_t i = index[k];
      if (n <= 0) {
        done[i] = true;  // closed: not counted
        continue;
      }
      got[i].append(buffer, static_cast<size_t>(n));
      if (got[i].find(marker) != std::string::npos) {
        done[i] = true;
        got[i].clear();
        ++count;
      }
    }
  }
  return count;
}

// Rate and percentiles cover successful requests; failures are counted apart. The percentiles stay
// 0 when no request succeeded.
struct Rate {
  double per_second = 0;
  double p50_ms = 0, p99_ms = 0;
  long failures = 0;
};

constexpr char kListing[] = R"({"api":"QIRO.Core.Service","version":1,"method":"get",
                                "params":{"additional":["status","port_info"]}})";
constexpr char kConfGet[] = R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"get"})";

// Each client sends its next request once the previous one is answered, so the rate follows from
// the latency: 4 clients at 2 ms each reach at most 2000 requests a second.
Rate Load(int port, const std::string& token, const char* body, int clients, int seconds) {
  std::atomic<long> failures{0};
  // One vector per client, sized before the threads start, so each thread appends to its own
  // without a lock. They are merged after the joins.
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);  // else headers and body wait on a delayed ACK
      client.set_read_timeout(10, 0);
      client.set_connection_timeout(10, 0);
      client.set_bearer_token_auth(token.c_str());
      while (Clock::now() < end) {
        const auto start = Clock::now();
        auto res = client.Post("/webapi", body, "application/json");
        if (!res || res->status != 200) {
          ++failures;
          continue;
        }
        latencies[static_cast<size_t>(c)].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Rate rate;
  rate.failures = failures.load();
  rate.per_second = static_cast<double>(all.size()) / seconds;
  if (!all.empty()) {
    // Percentiles are picked by index from the sorted list: of 200 samples, p50 is element 100 and
    // p99 element 198.
    rate.p50_ms = all[all.size() / 2];
    rate.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? atoi(argv[1]) : 1000;
  const int seconds = argc > 2 ? atoi(argv[2]) : 5;
  const int clients = argc > 3 ? atoi(argv[3]) : 4;
  // Writing to a connection the server has closed then returns an error instead of ending the
  // benchmark.
  signal(SIGPIPE, SIG_IGN);
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  // Every held stream takes a descriptor here and one in the server, which inherits the raised
  // limit through fork and exec.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char dir[] = "/tmp/qiro-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string root = std::string(dir) + "/root";
  // The target must not exist yet: cp then makes root itself the copy, where an existing directory
  // would receive an "appliance" directory inside it.
  if (system(("cp -R '" QIRO_SOURCE_DIR "/examples/appliance' '" + root + "'").c_str()) != 0) {
    return 1;
  }
  // Two interfaces, so that the change below is one the appliance takes.
  {
    // The block closes the stream, so the file is fully written before the server starts.
    std::ofstream interfaces(root + "/etc/interfaces.json");
    interfaces << R"([{"id":"eth0"},{"id":"eth1"}])" << "\n";
  }
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t server = fork();
  if (server == 0) {
    dup2(out[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    // Port 0 lets the system choose a free port; the server's first output line, read through the
    // pipe, tells which.
    execl(QIRO_BINARY_DIR "/bin/qiro-webapi", "qiro-webapi", "serve", "--root", root.c_str(),
          "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, the read loop below sees end of file if the server exits
  // before printing a line, instead of blocking.
  close(out[1]);
  std::string first;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') first += c;
  std::smatch m;
  if (!std::regex_search(first, m, std::regex(R"(http://127\.0\.0\.1:([0-9]+)/)"))) {
    fprintf(stderr, "the server did not start: %s\n", first.c_str());
    return 1;
  }
  const int port = std::stoi(m[1]);
  std::string token = ReadAll(root + "/etc/webapi.token");
  // Drops trailing newlines. For a text of nothing else, npos + 1 wraps to 0 and the whole string
  // is erased.
  token.erase(token.find_last_not_of("\n") + 1);

  const long rss_idle = RssKiB(server);
  const Rate baseline = Load(port, token, kListing, clients, seconds);
  const Rate baseline_small = Load(port, token, kConfGet, clients, seconds);
  // Memory is read again after the load, so that what the requests themselves made the server keep
  // is not charged to the streams.
  const long rss_loaded = RssKiB(server);
  const int threads_before = Threads(server);

  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    const int fd = OpenStream(port, token);
    if (fd >= 0) fds.push_back(fd);
  }
  // Waits for the first event, not just the headers: those end in "\r\n\r\n", which has no two
  // adjacent newlines.
  const size_t opened = WaitAll(fds, "\n\n", 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_streams = RssKiB(server);
  const int threads = Threads(server);
  // The same bodies, clients and duration as the baseline, so the held streams are what differs.
  const Rate held = Load(port, token, kListing, clients, seconds);
  const Rate held_small = Load(port, token, kConfGet, clients, seconds);

  // One change, fanned out to every stream.
  const auto changed = Clock::now();
  {
    httplib::Client client("127.0.0.1", port);
    client.set_bearer_token_auth(token.c_str());
    auto res = client.Post("/webapi",
                           R"({"api":"QIRO.Core.Service.Conf","version":1,"method":"set",
                               "params":{"service_fw_target_interface":"eth1"}})",
                           "application/json");
    if (!res || res->status != 200) {
      fprintf(stderr, "the change was not taken: %s\n", res ? res->body.c_str() : "no answer");
    }
  }
  const size_t reached = WaitAll(fds, "event: interface", 10000);
  // Counted from before the POST, so the time includes the change request itself as well as its
  // delivery.
  const double fanout_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - changed).count();
  // The one timer's heartbeat, at most 15 s away.
  const auto waited = Clock::now();
  const size_t beats = WaitAll(fds, ": heartbeat", 20000);
  const double beat_s = std::chrono::duration<double>(Clock::now() - waited).count();

  printf("streams asked %d, opened %zu, server threads %d before, %d with the streams\n", streams,
         opened, threads_before, threads);
  // The cost per stream divides the growth since the baseline load by the streams that received an
  // event: 10000 KiB over 1000 streams prints 10.0.
  printf("server RSS: idle %ld KiB, after baseline load %ld KiB, with streams %ld KiB "
         "(%.1f KiB a stream)\n",
         rss_idle, rss_loaded, rss_streams,
         opened > 0 ? static_cast<double>(rss_streams - rss_loaded) / static_cast<double>(opened) : 0.0);
  const auto print = [clients, seconds](const char* what, const Rate& without, const Rate& with) {
    printf("%s, %d clients, %d s: without streams %.0f/s (p50 %.2f ms, p99 %.2f ms, %ld failed)\n",
           what, clients, seconds, without.per_second, without.p50_ms, without.p99_ms,
           without.failures);
    printf("    with the streams held %.0f/s (p50 %.2f ms, p99 %.2f ms, %ld failed)\n",
           with.per_second, with.p50_ms, with.p99_ms, with.failures);
  };
  print("listing requests", baseline, held);
  print("Conf get requests", baseline_small, held_small);
  printf("one change reached %zu of %zu streams in %.0f ms\n", reached, fds.size(), fanout_ms);
  printf("a heartbeat reached %zu of %zu streams within %.1f s\n", beats, fds.size(), beat_s);

  for (int fd : fds) close(fd);
  kill(server, SIGTERM);
  int status = 0;
  // Waits for the server to end before its root directory is removed, and reaps the child.
  waitpid(server, &status, 0);
  system(("rm -rf '" + std::string(dir) + "'").c_str());
  return 0;
}
