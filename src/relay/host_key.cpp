/*
 * Loads the relay's host key from the state directory or makes and writes a new one, and turns a
 * public name into the host and port of its known_hosts line. Files are read and written with
 * plain POSIX calls that retry on EINTR. Every buffer that held private key text is zeroed before
 * it is dropped, on failure paths too. Fd owns one descriptor so that early returns close it,
 * while write_key closes it itself to learn whether the close failed.
 */
#include "relay/host_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "base/wire.hpp"

namespace tovira::relay {

namespace {

// Owns one descriptor and closes it on destruction, unless close() already took it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result.
  Status close() {
    // fd_ is cleared before the call, so the destructor never closes the same number a second
    // time, even when this close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno);
    return {};
  }

 private:
  int fd_;
};

// Reads until read returns 0, in 4096-byte chunks. On a read error the stack buffer and the
// partial text are zeroed before the error is returned, as they may already hold key bytes.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Error::from_errno(errno);
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      wire::secure_zero(buf, sizeof buf);
      wire::secure_zero(text);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  wire::secure_zero(buf, sizeof buf);
  if (!text::is_valid_utf8(text)) {
    wire::secure_zero(text);
    return Error("the file is not valid UTF-8 text");
  }
  return text;
}

Result<keys::PrivateKey> load_key(const std::filesystem::path& path) {
  // The text is zeroed after parsing whether or not the parse succeeded.
  TV_TRY(std::string text, read_text_file(path));
  auto key = keys::PrivateKey::parse(text);
  wire::secure_zero(text);
  return key;
}

// A write may take only part of the data: of 3000 bytes it may return 1000, and the loop then
// writes the other 2000.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_key(const keys::PrivateKey& key, const std::filesystem::path& path) {
  // Mode 0600 applies only when the file is created; an existing file keeps its bits, hence the
  // chmod in the caller. O_TRUNC drops any longer old content.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Error::from_errno(errno);
  TV_TRY(std::string text, key.to_openssh_text());
  Status written = write_all(fd.get(), text);
  // The private key's text is wiped whether or not it reached the file.
  wire::secure_zero(text);
  TV_CHECK(std::move(written));
  // Closing here, not in the destructor, lets a failing close be reported to the caller.
  return fd.close();
}

}  // namespace

std::string display_path(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

Result<keys::PrivateKey> load_or_create_host_key(const std::filesystem::path& state_dir) {
  const std::filesystem::path path = state_dir / kHostKeyFileName;
  struct stat st;
  // Any stat failure, not only a missing file, falls through to making a new key.
  if (::stat(path.c_str(), &st) == 0) {
    return load_key(path).with_context([&] { return fmt::format("loading {}", display_path(path)); });
  }
  // Absent, or its status cannot be read: a new key is made and written.
  TV_TRY_CTX(keys::PrivateKey key, keys::PrivateKey::generate_ed25519(), "generating host key");
  key.set_comment(std::string(kHostKeyComment));
  TV_CHECK_CTX(write_key(key, path), "writing {}", display_path(path));
  // The file may have existed with other bits; a failure here changes nothing that matters.
  (void)::chmod(path.c_str(), 0600);
  return key;
}

PublicName split_public_name(std::string_view public_name) {
  // Worked cases: "host:2222" gives host and 2222; "host:99999" gives "host" and 22; "host:" has
  // no digits and stays whole, with port 22.
  PublicName name{std::string(public_name), 22};
  auto colon = public_name.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = public_name.substr(colon + 1);
    bool all_digits = !digits.empty();
    for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits) {
      uint32_t port = 0;
      for (char c : digits) {
        port = port * 10 + static_cast<uint32_t>(c - '0');
        // Stopping once past 65535 keeps a long run of digits from overflowing the uint32_t.
        if (port > 65535) break;
      }
      name = PublicName{std::string(public_name.substr(0, colon)), port > 65535 ? uint16_t{22} : uint16_t(port)};
    }
  }
  // "[::1]:2222" and "[::1]" name the host ::1: known_hosts takes the host
  // without the brackets that set an IPv6 address apart from its port.
  if (name.host.size() >= 2 && name.host.front() == '[' && name.host.back() == ']')
    name.host = name.host.substr(1, name.host.size() - 2);
  return name;
}

std::string make_known_hosts_line(std::string_view host, uint16_t port, std::string_view public_key_text) {
  // The bare form is kept for 22; any other port needs the bracketed "[host]:port" form.
  if (port == 22) return fmt::format("{} {}", host, public_key_text);
  return fmt::format("[{}]:{} {}", host, port, public_key_text);
}

}  // namespace tovira::relay
