/*
 * Binds a file to a free kernel loop device and releases it again. A successful attach leaves the
 * device's descriptor in the caller's Loop. With autoclear set, that open descriptor keeps the
 * binding alive until loop_detach or process exit closes it. Bindings left by an earlier run are
 * found by node name and cleared only if sysfs still names the expected file.
 */
#include "loopdev.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace zsim {

int loop_attach(const std::string& file, Loop& out, std::string& err) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    err = std::string("cannot open /dev/loop-control: ") + strerror(errno);
    return -1;
  }
  int backing = open(file.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  if (backing < 0) {
    err = "cannot open " + file + ": " + strerror(errno);
    close(ctl);
    return -1;
  }
  // Finding a free number and configuring it are separate steps, so another process can take the
  // device in between; each retry asks for a number again.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      err = std::string("no free loop device: ") + strerror(errno);
      break;
    }
    const std::string node = "/dev/loop" + std::to_string(n);
    int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENXIO) continue;
      err = "cannot open " + node + ": " + strerror(errno);
      break;
    }
    loop_config cfg{};
    cfg.fd = static_cast<__u32>(backing);
    cfg.block_size = 4096;
    // No partition scan: probes of a new disk must not turn into device commands.
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR | LO_FLAGS_DIRECT_IO;
    // The zeroed cfg keeps a truncated name terminated.
    strncpy(reinterpret_cast<char*>(cfg.info.lo_file_name), file.c_str(), LO_NAME_SIZE - 1);
    int rc = ioctl(fd, LOOP_CONFIGURE, &cfg);
    // The kernel can reject direct I/O for this backing file, so try once more with buffered I/O.
    if (rc != 0 && errno == EINVAL) {
      cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
      rc = ioctl(fd, LOOP_CONFIGURE, &cfg);
    }
    if (rc != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      close(fd);
      if (e == EBUSY) continue;  // taken by someone else in between
      err = "cannot attach " + node + ": " + strerror(e);
      break;
    }
    loop_info64 info{};
    // Reads back what the kernel actually set; a failed query counts as no direct I/O.
    out.direct_io = ioctl(fd, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_DIRECT_IO);
    out.node = node;
    out.fd = fd;
    out.backing = -1;
    // The loop holds its own reference; ours would only be one more close that needs the daemon.
    close(backing);
    close(ctl);
    return 0;
  }
  // Reached with err empty when every attempt hit a retry case, provided the caller passed it
  // empty.
  if (err.empty()) err = "no loop device could be attached";
  close(backing);
  close(ctl);
  return -1;
}

void loop_detach(Loop& l) {
  if (l.fd >= 0) {
    ioctl(l.fd, LOOP_CLR_FD, 0);
    close(l.fd);
  }
  if (l.backing >= 0) close(l.backing);
  // Makes a second detach do nothing.
  l.fd = l.backing = -1;
}

std::string loop_backing_file(const std::string& node) {
  const auto slash = node.rfind('/');
  const std::string name = node.substr(slash == std::string::npos ? 0 : slash + 1);
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string s;
  std::getline(in, s);
  return s;
}

void loop_detach_stale(const std::string& node, const std::string& file) {
  std::string b = loop_backing_file(node);
  const std::string deleted = " (deleted)";
  // The kernel appends this suffix once the file is unlinked: "/a/disk (deleted)" becomes
  // "/a/disk".
  if (b.size() > deleted.size() && b.compare(b.size() - deleted.size(), deleted.size(), deleted) == 0)
    b.resize(b.size() - deleted.size());
  // An unbound node yields an empty string and stops here, as does one now bound to another file.
  if (b != file) return;
  int fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  ioctl(fd, LOOP_CLR_FD, 0);
  close(fd);
}

}  // namespace zsim
