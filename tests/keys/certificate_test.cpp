// OpenSSH certificates: those ssh-keygen signs parse field by field and
// verify; changed ones fail; those we sign are read by ssh-keygen and let a
// user log in to OpenSSH's sshd.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/clock.hpp"
#include "base/wire.hpp"
#include "keys/certificate.hpp"
#include "keys/keys.hpp"
#include "support.hpp"

namespace {

using namespace keys_test;
using tovira::keys::Certificate;
using tovira::keys::CertificateRequest;
using tovira::keys::KeyType;
using tovira::keys::PrivateKey;
using tovira::keys::PublicKey;
namespace keys = tovira::keys;
namespace wire = tovira::wire;

// Fixed absolute tool paths; each test that needs a tool checks it with have_tool and skips when
// it is absent.
const std::string kSshKeygen = "/usr/bin/ssh-keygen";
const std::string kSshd = "/usr/sbin/sshd";
const std::string kSsh = "/usr/bin/ssh";

// 2020-01-01T00:00:00Z and 2030-01-01T00:00:00Z.
constexpr uint64_t kAfter = 0x5e0be100;
// Both bounds are given to ssh-keygen as the -V range in hex, so the parsed validity can be
// compared exactly and valid_at checked on each side of them.
constexpr uint64_t kBefore = 0x70dbd880;

// Makes a key pair with ssh-keygen at dir/name; returns the loaded key.
PrivateKey keygen(TempDir& dir, const std::string& name, const std::vector<std::string>& type_args) {
  // -N "" gives an unencrypted key file that parses without a passphrase, and -C sets the comment
  // to the file name; the type arguments go last.
  std::vector<std::string> argv{kSshKeygen, "-q", "-N", "", "-C", name, "-f", dir.file(name)};
  argv.insert(argv.end(), type_args.begin(), type_args.end());
  auto r = run(argv, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::move(PrivateKey::parse(read_file(dir.file(name))).value());
}

// The SSH string encoding (four-byte length, then the bytes), the form an option's value takes
// inside a certificate; used to build the expected options.
wire::Bytes packed_string(std::string_view s) {
  wire::Writer w;
  w.string(s);
  return std::move(w).take();
}

// The ssh-keygen type arguments for the certified key and for the CA key; host makes ssh-keygen
// sign a host certificate instead of a user one.
struct CertCase {
  std::string name;
  std::vector<std::string> user_type;
  std::vector<std::string> ca_type;
  bool host = false;
};
// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class SshKeygenCertificateTest : public ::testing::TestWithParam<CertCase> {};

TEST_P(SshKeygenCertificateTest, ParsesEveryFieldAndVerifies) {
  if (!have_tool(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  const auto& c = GetParam();
  TempDir dir;
  PrivateKey user = keygen(dir, "user", c.user_type);
  PrivateKey ca = keygen(dir, "ca", c.ca_type);
  // The key id holds non-ASCII UTF-8 bytes to show it is kept byte for byte; the principals,
  // validity range and serial are all checked below.
  std::vector<std::string> argv{kSshKeygen, "-q", "-s", dir.file("ca"), "-I", "key id \xc3\xa9", "-n", "alice,bob",
                                "-V", "0x5e0be100:0x70dbd880", "-z", "42"};
  if (c.host) {
    argv.push_back("-h");
  } else {
    // Options are given only to user certificates; no-pty takes permit-pty out of the default
    // extensions, which is why it is missing from the expected list.
    argv.insert(argv.end(), {"-O", "force-command=/bin/true", "-O", "source-address=127.0.0.1/32", "-O", "no-pty"});
  }
  argv.push_back(dir.file("user.pub"));
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  // ssh-keygen writes the certificate next to the key, as user-cert.pub.
  std::string line = first_line(read_file(dir.file("user-cert.pub")));

  auto cert = Certificate::from_openssh_text(line);
  ASSERT_TRUE(cert.ok()) << fmt::format("{:#}", cert.error());
  EXPECT_TRUE(keys::is_certificate_algorithm(cert->algorithm));
  // The algorithm must be the first word of the line, the same name the blob starts with.
  EXPECT_EQ(cert->algorithm, line.substr(0, line.find(' ')));
  EXPECT_TRUE(cert->key == user.public_key());
  EXPECT_TRUE(cert->signature_key == ca.public_key());
  EXPECT_EQ(cert->nonce.size(), 32u);
  EXPECT_EQ(cert->serial, 42u);
  EXPECT_EQ(cert->cert_type, c.host ? keys::kHostCertificate : keys::kUserCertificate);
  EXPECT_EQ(cert->key_id, "key id \xc3\xa9");
  EXPECT_EQ(cert->principals, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(cert->valid_after, kAfter);
  EXPECT_EQ(cert->valid_before, kBefore);
  using Options = std::vector<std::pair<std::string, wire::Bytes>>;
  if (c.host) {
    EXPECT_TRUE(cert->critical_options.empty());
    EXPECT_TRUE(cert->extensions.empty());
  } else {
    // Critical option values are packed strings, while extensions here carry empty data; both
    // lists are compared in order.
    EXPECT_EQ(cert->critical_options, (Options{{"force-command", packed_string("/bin/true")},
                                               {"source-address", packed_string("127.0.0.1/32")}}));
    EXPECT_EQ(cert->extensions, (Options{{"permit-X11-forwarding", {}},
                                         {"permit-agent-forwarding", {}},
                                         {"permit-port-forwarding", {}},
                                         {"permit-user-rc", {}}}));
  }
  auto verified = cert->verify_signature();
  EXPECT_TRUE(verified.ok()) << fmt::format("{:#}", verified.error());
  // Validity is half-open: valid_after is the first valid second and valid_before the first
  // invalid one, so kAfter and kBefore - 1 pass while kAfter - 1 and kBefore fail.
  EXPECT_TRUE(cert->valid_at(kAfter));
  EXPECT_TRUE(cert->valid_at(kBefore - 1));
  EXPECT_FALSE(cert->valid_at(kAfter - 1));
  EXPECT_FALSE(cert->valid_at(kBefore));
  // Written back with comment "user", the name keygen gave as -C, it must equal the line
  // ssh-keygen wrote.
  EXPECT_EQ(cert->openssh_text("user"), line);

  // A certificate is not a plain public key.
  EXPECT_FALSE(PublicKey::from_blob(cert->blob).ok());
  // The plain key parsers refuse a certificate algorithm, both as a blob and as text.
  EXPECT_FALSE(PublicKey::from_openssh_text(line).ok());

  // Any changed byte either breaks the structure or the signature. The
  // positions cover the nonce, the key, the fields, the CA key and the
  // signature.
  for (size_t at = 40; at < cert->blob.size(); at += 7) {
    // Every seventh byte from offset 40 gets its low bit flipped; a copy that still parses must
    // then fail signature checking.
    wire::Bytes changed = cert->blob;
    changed[at] ^= 0x01;
    auto parsed = Certificate::from_blob(changed);
    if (parsed.ok()) {
      EXPECT_FALSE(parsed->verify_signature().ok()) << "byte " << at;
    }
  }
}

// Each key type is tried as the certified key and the common ones as the CA, plus one host
// certificate; the lambda makes each case's name the test name.
INSTANTIATE_TEST_SUITE_P(
    Keys, SshKeygenCertificateTest,
    ::testing::Values(CertCase{"ed25519_by_ed25519", {"-t", "ed25519"}, {"-t", "ed25519"}},
                      CertCase{"rsa_by_ed25519", {"-t", "rsa", "-b", "2048"}, {"-t", "ed25519"}},
                      CertCase{"ecdsa256_by_ed25519", {"-t", "ecdsa", "-b", "256"}, {"-t", "ed25519"}},
                      CertCase{"ecdsa384_by_ed25519", {"-t", "ecdsa", "-b", "384"}, {"-t", "ed25519"}},
                      CertCase{"ecdsa521_by_ed25519", {"-t", "ecdsa", "-b", "521"}, {"-t", "ed25519"}},
                      CertCase{"ed25519_by_rsa", {"-t", "ed25519"}, {"-t", "rsa", "-b", "2048"}},
                      CertCase{"ed25519_by_ecdsa384", {"-t", "ed25519"}, {"-t", "ecdsa", "-b", "384"}},
                      CertCase{"host_ed25519_by_ed25519", {"-t", "ed25519"}, {"-t", "ed25519"}, true}),
    [](const auto& info) { return info.param.name; });

// ---- structure ----

// A certificate blob signed by the CA, with the given type, extra bytes
// after the signature and, optionally, another CA key blob.
wire::Bytes build_cert(const PrivateKey& ca, const PublicKey& key, uint32_t type, wire::ByteView extra_after_sig,
                       const wire::Bytes* ca_blob_override = nullptr) {
  // Writes the fields in certificate order: name, a fixed 32-byte nonce, the key's fields with its
  // algorithm name skipped, serial 1, the type, key id "id", no principals, validity 0 to
  // UINT64_MAX, empty options, extensions and reserved field, then the CA key.
  wire::Writer w;
  w.string("ssh-ed25519-cert-v01@openssh.com").string(std::string_view("0123456789abcdef0123456789abcdef"));
  wire::Reader kr(key.blob());
  kr.text();
  w.raw(kr.rest());
  w.u64(1).u32(type).string("id").string("").u64(0).u64(UINT64_MAX).string("").string("").string("");
  w.string(ca_blob_override ? wire::ByteView(*ca_blob_override) : wire::ByteView(ca.public_key().blob()));
  // The signature covers everything written so far, so bytes appended after it are not signed.
  auto sig = ca.sign("ssh-ed25519", w.bytes());
  w.string(*sig).raw(extra_after_sig);
  return std::move(w).take();
}

TEST(KeysCertificateStructure, RefusesMalformedBlobs) {
  auto ca = PrivateKey::generate_ed25519();
  auto user = PrivateKey::generate_ed25519();
  ASSERT_TRUE(ca.ok() && user.ok());
  const PublicKey& key = user->public_key();

  // Type 1 is the user certificate type of the OpenSSH format; the untouched build must parse and
  // verify before the broken ones mean anything.
  auto good = Certificate::from_blob(build_cert(*ca, key, 1, {}));
  ASSERT_TRUE(good.ok()) << fmt::format("{:#}", good.error());
  EXPECT_TRUE(good->verify_signature().ok());

  uint8_t extra[1] = {0};
  EXPECT_FALSE(Certificate::from_blob(build_cert(*ca, key, 1, extra)).ok());  // trailing byte
  EXPECT_FALSE(Certificate::from_blob(build_cert(*ca, key, 3, {})).ok());     // unknown type
  wire::Bytes cert_as_ca = good->blob;
  // A certificate blob put in the CA key's place must be refused.
  EXPECT_FALSE(Certificate::from_blob(build_cert(*ca, key, 1, {}, &cert_as_ca)).ok());  // CA is a certificate
  // Dropping 1, 10 or 70 bytes from the end, or all but the first byte, must each fail to parse.
  for (size_t cut : {size_t(1), size_t(10), size_t(70), good->blob.size() - 1}) {
    EXPECT_FALSE(Certificate::from_blob(wire::ByteView(good->blob).first(good->blob.size() - cut)).ok()) << cut;
  }
  // An RSA key inside an Ed25519 certificate name: the key fields do not parse.
  wire::Bytes wrong = good->blob;
  std::string_view alg = "ssh-rsa-cert-v01@openssh.com";
  wire::Writer w;
  // Skipping four length bytes and the 32-byte Ed25519 certificate name keeps the nonce and
  // Ed25519 key fields, now labelled as RSA, so the RSA key fields cannot be read from them.
  w.string(alg).raw(wire::ByteView(wrong).subspan(4 + 32));
  EXPECT_FALSE(Certificate::from_blob(w.bytes()).ok());
  // A default-constructed certificate has nothing to verify and must fail.
  EXPECT_FALSE(Certificate().verify_signature().ok());
}

TEST(KeysCertificateStructure, AlgorithmNames) {
  for (std::string_view name :
       {"ssh-ed25519-cert-v01@openssh.com", "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-256-cert-v01@openssh.com",
        "rsa-sha2-512-cert-v01@openssh.com", "ecdsa-sha2-nistp256-cert-v01@openssh.com",
        "ecdsa-sha2-nistp384-cert-v01@openssh.com", "ecdsa-sha2-nistp521-cert-v01@openssh.com",
        "sk-ssh-ed25519-cert-v01@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"}) {
    EXPECT_TRUE(keys::is_certificate_algorithm(name)) << name;
    // A certificate name is never also a plain key type.
    EXPECT_FALSE(keys::key_type_from_algorithm(name).has_value()) << name;
  }
  // DSA certificates, the empty name and a name without the OpenSSH suffix are all refused.
  for (std::string_view name : {"ssh-ed25519", "ssh-dss-cert-v01@openssh.com", "", "ssh-ed25519-cert-v01"}) {
    EXPECT_FALSE(keys::is_certificate_algorithm(name)) << name;
  }
}

// ---- certificates we sign ----

struct SignCase {
  std::string name;
  std::vector<std::string> user_type;
  std::string ssh_keygen_type;  // as ssh-keygen -L names the certificate type
};
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class SignCertificateTest : public ::testing::TestWithParam<SignCase> {};

// Signs with our code and checks what ssh-keygen -L prints about the result.
TEST_P(SignCertificateTest, SshKeygenReadsIt) {
  if (!have_tool(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  TempDir dir;
  PrivateKey user = keygen(dir, "user", GetParam().user_type);
  auto ca = PrivateKey::generate_ed25519();
  ASSERT_TRUE(ca.ok());
  CertificateRequest req;
  req.key = user.public_key();
  req.serial = 7;
  req.key_id = "enrolled key";
  req.principals = {"jh", "enroll"};
  req.valid_after = kAfter;
  req.valid_before = kBefore;
  req.critical_options = {{"force-command", packed_string("/bin/true")}};
  // The default user extensions include permit-pty, unlike the ssh-keygen case above that turned
  // it off.
  req.extensions = keys::default_user_extensions();
  auto cert = keys::sign_certificate(req, *ca);
  ASSERT_TRUE(cert.ok()) << fmt::format("{:#}", cert.error());
  EXPECT_TRUE(cert->verify_signature().ok());
  EXPECT_TRUE(cert->key == user.public_key());
  EXPECT_TRUE(cert->signature_key == ca->public_key());

  // Written as a one-line file with a trailing newline, the form ssh-keygen reads.
  write_file(dir.file("user-cert.pub"), cert->openssh_text("comment") + "\n");
  auto r = run({kSshKeygen, "-L", "-f", dir.file("user-cert.pub")});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& out = r.out;
  auto has = [&](const std::string& s) { return out.find(s) != std::string::npos; };
  EXPECT_TRUE(has("Type: " + GetParam().ssh_keygen_type + " user certificate")) << out;
  EXPECT_TRUE(has("Signing CA: ED25519 " + ca->public_key().fingerprint_sha256() + " (using ssh-ed25519)")) << out;
  EXPECT_TRUE(has("Key ID: \"enrolled key\"")) << out;
  EXPECT_TRUE(has("Serial: 7")) << out;
  // ssh-keygen -L prints each principal on its own indented line under the heading.
  EXPECT_TRUE(has("Principals: \n                jh\n                enroll\n")) << out;
  EXPECT_TRUE(has("force-command /bin/true")) << out;
  EXPECT_TRUE(has("Extensions: \n                permit-X11-forwarding\n                permit-agent-forwarding\n"
                  "                permit-port-forwarding\n                permit-pty\n                permit-user-rc"))
      << out;
  // The certified key's fingerprint, as ssh-keygen prints it for the plain key.
  auto fp = run({kSshKeygen, "-l", "-f", dir.file("user.pub")});
  // Takes 50 characters from "SHA256:", then cuts at the first space, so only the fingerprint
  // itself is looked for in the -L output.
  std::string user_fp = fp.out.substr(fp.out.find("SHA256:"), 50);
  EXPECT_TRUE(has(user_fp.substr(0, user_fp.find(' ')))) << out;
}

// The third field is the certificate algorithm that ssh-keygen -L names in its Type line.
INSTANTIATE_TEST_SUITE_P(Keys, SignCertificateTest,
                         ::testing::Values(SignCase{"ed25519", {"-t", "ed25519"}, "ssh-ed25519-cert-v01@openssh.com"},
                                           SignCase{"rsa", {"-t", "rsa", "-b", "2048"}, "ssh-rsa-cert-v01@openssh.com"},
                                           SignCase{"ecdsa256", {"-t", "ecdsa", "-b", "256"},
                                                    "ecdsa-sha2-nistp256-cert-v01@openssh.com"},
                                           SignCase{"ecdsa521", {"-t", "ecdsa", "-b", "521"},
                                                    "ecdsa-sha2-nistp521-cert-v01@openssh.com"}),
                         [](const auto& info) { return info.param.name; });

// ---- end to end with OpenSSH's sshd ----

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  // Binding with port 0 lets the kernel choose a port, which getsockname reads back; the socket is
  // closed at once, so the port may be taken again before sshd binds it, and Sshd retries; -1 on
  // failure.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// A connection succeeds only once something listens on the port, which serves as the sign that
// sshd is ready.
bool accepts_connections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// sshd in the foreground, stopped when this goes out of scope.
class Sshd {
 public:
  // Up to five attempts, each on a new port: the child execs sshd in the foreground logging to
  // stderr, appended to the log file, and exits 127 if exec fails; the parent polls every 20 ms
  // for up to ten seconds.
  Sshd(const std::string& config, const std::string& log) {
    for (int attempt = 0; attempt < 5 && port_ < 0; ++attempt) {
      int port = free_port();
      pid_t pid = fork();
      if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(kSshd.c_str(), kSshd.c_str(), "-D", "-e", "-f", config.c_str(), "-p", std::to_string(port).c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) break;  // exited, e.g. the port was taken
        if (accepts_connections(port)) {
          pid_ = pid;
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // A child that neither exited nor accepted is killed and reaped, so the next attempt starts
      // with no stray sshd.
      if (port_ < 0 && kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  // Stops and reaps sshd; the test declares it after its TempDir, so sshd stops before the
  // directory is removed.
  ~Sshd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Stays -1 when every attempt failed.
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

TEST(KeysSshdLogin, AcceptsACertificateWeSigned) {
  if (!have_tool(kSshd) || !have_tool(kSsh)) GTEST_SKIP() << "OpenSSH server or client missing";
  // mkdir's result is ignored, as the directory may already exist.
  if (geteuid() == 0) {
    // sshd run as root needs its privilege separation directory.
    mkdir("/run/sshd", 0755);
  }
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // The principal is the user running the test, the account ssh logs in as.
  std::string user_name = pw->pw_name;

  TempDir dir;
  auto host = PrivateKey::generate_ed25519();
  auto ca = PrivateKey::generate_ed25519();
  auto other_ca = PrivateKey::generate_ed25519();
  auto user = PrivateKey::generate_ed25519();
  ASSERT_TRUE(host.ok() && ca.ok() && other_ca.ok() && user.ok());
  write_file(dir.file("host"), *host->to_openssh_text());
  write_file(dir.file("ca.pub"), ca->public_key().openssh_text("ca") + "\n");
  write_file(dir.file("user"), *user->to_openssh_text());

  // The window starts five minutes back and ends an hour ahead.
  const uint64_t now = tovira::unix_now().value_or(0);
  CertificateRequest req;
  req.key = user->public_key();
  req.key_id = "e2e";
  req.principals = {user_name};
  req.valid_after = now - 300;
  req.valid_before = now + 3600;
  req.extensions = keys::default_user_extensions();
  auto good = keys::sign_certificate(req, *ca);
  // The same request signed by an untrusted CA, and by the trusted CA but ending a minute ago, so
  // both bounds lie in the past.
  auto foreign = keys::sign_certificate(req, *other_ca);
  req.valid_before = now - 60;
  auto expired = keys::sign_certificate(req, *ca);
  ASSERT_TRUE(good.ok() && foreign.ok() && expired.ok());

  // Only certificates signed by ca.pub can authenticate: no authorized keys file, passwords,
  // keyboard-interactive or PAM; StrictModes is off for files in the temp directory, and VERBOSE
  // makes sshd log which certificate it accepted.
  write_file(dir.file("sshd_config"), fmt::format("ListenAddress 127.0.0.1\n"
                                                  "HostKey {}\n"
                                                  "TrustedUserCAKeys {}\n"
                                                  "AuthorizedKeysFile none\n"
                                                  "PubkeyAuthentication yes\n"
                                                  "PasswordAuthentication no\n"
                                                  "KbdInteractiveAuthentication no\n"
                                                  "UsePAM no\n"
                                                  "StrictModes no\n"
                                                  "PidFile none\n"
                                                  "PermitRootLogin prohibit-password\n"
                                                  "LogLevel VERBOSE\n",
                                                  dir.file("host"), dir.file("ca.pub")));
  Sshd sshd(dir.file("sshd_config"), dir.file("sshd.log"));
  // A port of -1 means every start failed; the log shows why.
  ASSERT_GT(sshd.port(), 0) << read_file(dir.file("sshd.log"));

  // Rewrites the certificate file, then runs ssh with no config file, no prompts, no host key
  // checks and only the given key and certificate, running true; exit status 0 means login and
  // command both succeeded.
  auto login = [&](const Certificate& cert) {
    write_file(dir.file("user-cert.pub"), cert.openssh_text() + "\n");
    return run({kSsh, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                "UserKnownHostsFile=/dev/null", "-o", "IdentitiesOnly=yes", "-o", "ConnectTimeout=10", "-i",
                dir.file("user"), "-o", "CertificateFile=" + dir.file("user-cert.pub"), "-p",
                std::to_string(sshd.port()), "-l", user_name, "127.0.0.1", "true"},
               30);
  };
  auto ok = login(*good);
  EXPECT_EQ(ok.status, 0) << ok.err << "\n" << read_file(dir.file("sshd.log"));
  // sshd took the certificate, not some other way in.
  EXPECT_NE(read_file(dir.file("sshd.log")).find("ED25519-CERT"), std::string::npos);
  // The request leaves serial unset, and sshd's log line for the accepted certificate shows serial
  // 0 and the CA's fingerprint.
  EXPECT_NE(read_file(dir.file("sshd.log")).find("ID e2e (serial 0) CA ED25519 " + ca->public_key().fingerprint_sha256()),
            std::string::npos)
      << read_file(dir.file("sshd.log"));
  // Neither the other CA's certificate nor the expired one may log in.
  EXPECT_NE(login(*foreign).status, 0);
  EXPECT_NE(login(*expired).status, 0);
}

}  // namespace

namespace {

// Security-key certificates carry the application after the key fields.
TEST(KeysCertificateStructure, SecurityKeyCertificates) {
  if (!have_tool(kSshKeygen)) GTEST_SKIP() << "ssh-keygen missing";
  auto ca = PrivateKey::generate_ed25519();
  ASSERT_TRUE(ca.ok());
  TempDir dir;
  struct Case {
    std::string sk_algorithm, cert_algorithm;
    std::vector<std::string> inner_type;
  };
  for (const auto& c : {Case{"sk-ssh-ed25519@openssh.com", "sk-ssh-ed25519-cert-v01@openssh.com", {"-t", "ed25519"}},
                        Case{"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com",
                             {"-t", "ecdsa", "-b", "256"}}}) {
    PrivateKey inner = keygen(dir, "inner", c.inner_type);
    // Builds a security-key public key blob from a plain key: its fields under the sk algorithm
    // name, followed by the application string "ssh:".
    wire::Reader r(inner.public_key().blob());
    r.text();
    wire::Writer w;
    w.string(c.sk_algorithm).raw(r.rest()).string(std::string_view("ssh:"));
    auto sk = PublicKey::from_blob(w.bytes());
    ASSERT_TRUE(sk.ok()) << fmt::format("{:#}", sk.error());
    CertificateRequest req;
    req.key = *sk;
    req.key_id = "sk";
    req.principals = {"p"};
    // Only key, key id and principals are set here; signing and verifying must still work.
    auto cert = keys::sign_certificate(req, *ca);
    ASSERT_TRUE(cert.ok()) << fmt::format("{:#}", cert.error());
    EXPECT_EQ(cert->algorithm, c.cert_algorithm);
    EXPECT_TRUE(cert->key == *sk);
    EXPECT_TRUE(cert->verify_signature().ok());
    write_file(dir.file("sk-cert.pub"), cert->openssh_text() + "\n");
    auto l = run({kSshKeygen, "-L", "-f", dir.file("sk-cert.pub")});
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("Type: " + c.cert_algorithm + " user certificate"), std::string::npos) << l.out;
    // Removes the key files so the next case's ssh-keygen does not find them already there, which
    // it would ask about before overwriting.
    std::remove(dir.file("inner").c_str());
    std::remove(dir.file("inner.pub").c_str());
  }
}

}  // namespace
