// Cost of the server's side of one mlkem768x25519-sha256 key exchange
// (check the client's share, ML-KEM-768 encapsulation, X25519 key generation
// and agreement, SHA-256 of the two secrets) against the server's side of one
// curve25519-sha256 exchange (X25519 key generation and agreement), measured
// in the same run, interleaved, and printed as a ratio. Also prints the
// ML-KEM-768 operations on their own.
//
// Usage: bench_mlkem [rounds]   (default 2000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "crypto/hybrid_kex.hpp"
#include "crypto/mlkem768.hpp"
#include "crypto/x25519.hpp"

using namespace tovira;

namespace {

[[noreturn]] void die(const Error& e) {
  std::fprintf(stderr, "bench_mlkem: %s\n", e.alternate().c_str());
  std::exit(1);
}

template <class T>
T must(Result<T> r) {
  if (!r.ok()) die(r.error());
  return std::move(r).value();
}

// This thread's CPU time in microseconds: unlike the wall clock it does not
// count the time the thread was preempted, which on a busy machine would
// swamp the difference being measured.
double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// Median of several batches, in microseconds of CPU time per operation.
template <class F>
double per_op_us(int rounds, F&& f) {
  constexpr int kBatches = 7;
  std::vector<double> batch;
  for (int b = 0; b < kBatches; ++b) {
    const double t0 = cpu_us();
    for (int i = 0; i < rounds / kBatches; ++i) f(i);
    batch.push_back((cpu_us() - t0) / (rounds / kBatches));
  }
  std::sort(batch.begin(), batch.end());
  return batch[kBatches / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(7, std::atoi(argv[1])) : 2000;

  // Client shares made beforehand: the server's work is what is measured.
  constexpr int kShares = 16;
  std::vector<crypto::HybridClientState> hybrid_clients;
  std::vector<crypto::x25519::KeyPair> curve_clients;
  for (int i = 0; i < kShares; ++i) {
    hybrid_clients.push_back(must(crypto::mlkem768x25519_client_start()));
    curve_clients.push_back(must(crypto::x25519::generate()));
  }

  auto hybrid = [&](int i) {
    auto r = crypto::mlkem768x25519_server(hybrid_clients[i % kShares].share);
    if (!r.ok()) die(r.error());
  };
  auto curve = [&](int i) {
    auto ours = must(crypto::x25519::generate());
    auto k = crypto::x25519::shared_secret(ours.private_key.view(), curve_clients[i % kShares].public_key);
    if (!k.ok()) die(k.error());
  };

  // Warm up, then time the two in alternating short batches, so that a burst
  // of load on the machine hits both alike; the ratio is the median of the
  // batches' ratios.
  per_op_us(std::max(7, rounds / 10), hybrid);
  per_op_us(std::max(7, rounds / 10), curve);
  constexpr int kPairs = 41;
  const int per_batch = std::max(1, rounds / kPairs);
  std::vector<double> hs, cs, ratios;
  for (int b = 0; b < kPairs; ++b) {
    double t0 = cpu_us();
    for (int i = 0; i < per_batch; ++i) hybrid(i);
    const double h1 = (cpu_us() - t0) / per_batch;
    t0 = cpu_us();
    for (int i = 0; i < per_batch; ++i) curve(i);
    const double c1 = (cpu_us() - t0) / per_batch;
    hs.push_back(h1);
    cs.push_back(c1);
    ratios.push_back(h1 / c1);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double h = median(hs), c = median(cs), ratio = median(ratios);

  auto kp = must(crypto::mlkem768::generate_key_pair());
  auto enc = must(crypto::mlkem768::encapsulate(kp.encaps_key));
  const double keygen = per_op_us(rounds, [&](int) { must(crypto::mlkem768::generate_key_pair()); });
  const double encaps = per_op_us(rounds, [&](int) { must(crypto::mlkem768::encapsulate(kp.encaps_key)); });
  const double decaps =
      per_op_us(rounds, [&](int) { must(crypto::mlkem768::decapsulate(kp.decaps_key.view(), enc.ciphertext)); });

  std::printf("server side, per exchange:\n");
  std::printf("  mlkem768x25519-sha256  %8.1f us\n", h);
  std::printf("  curve25519-sha256      %8.1f us\n", c);
  std::printf("  ratio                  %8.2fx (target < 1.5x)\n", ratio);
  std::printf("ML-KEM-768 alone: keygen %.1f us, encaps %.1f us, decaps %.1f us\n", keygen, encaps, decaps);
  return 0;
}
