// The extended attributes and access lists of an old table, given to the
// new one by the calls of each system other than Linux (whose own are in
// os_posix.cpp).
#include "os/posix/posix_system.hpp"

#if defined(NQ_ATTRIBUTES_APPLE)
#include <copyfile.h>
#include <sys/acl.h>
#elif defined(NQ_ATTRIBUTES_EXTATTR)
#include <cstddef>
#include <cstring>

#include <sys/extattr.h>
#include <sys/types.h>
#include <unistd.h>
// The access lists of FreeBSD, and of NetBSD since 10, which took them from
// FreeBSD; an older NetBSD has none.
#if __has_include(<sys/acl.h>)
#include <sys/acl.h>
#endif
#endif

namespace nq::os::posix {

#if defined(NQ_ATTRIBUTES_APPLE)

namespace {

bool has_access_list(int fd) {
  acl_t list = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (list == nullptr)
    return false;
  ::acl_free(list);
  return true;
}

} // namespace

// fcopyfile gives the new file the old one's access list and extended
// attributes; an access list that the new file took from its directory,
// where the old table had none, it may leave, and the new file would then
// differ from the old one.
bool copy_attributes(int from, int to) {
  if (::fcopyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR) != 0)
    return false;
  return has_access_list(from) || !has_access_list(to);
}

#elif defined(NQ_ATTRIBUTES_EXTATTR)

namespace {

// The names of one namespace of the old table's attributes, and one value,
// static rather than on the stack as a small stack limit may not hold them.
constexpr std::size_t attribute_size = 1u << 16;
char attribute_names[attribute_size];
char attribute_value[attribute_size];
char attribute_name[256];

// Copies the attributes of one namespace. The system namespace is read
// only by root: for anyone else, it is not there to copy.
bool copy_namespace(int from, int to, int space) {
  const ssize_t listed =
      ::extattr_list_fd(from, space, attribute_names, sizeof attribute_names);
  if (listed < 0)
    return space == EXTATTR_NAMESPACE_SYSTEM && errno == EPERM;
  // Each name is its length in one byte, then its bytes.
  for (ssize_t at = 0; at < listed;) {
    const auto length = static_cast<unsigned char>(attribute_names[at]);
    std::memcpy(attribute_name, attribute_names + at + 1, length);
    attribute_name[length] = '\0';
    at += 1 + length;
    const ssize_t n = ::extattr_get_fd(from, space, attribute_name,
                                       attribute_value, sizeof attribute_value);
    // FreeBSD tells how much it set, NetBSD 0.
    if (n < 0 || ::extattr_set_fd(to, space, attribute_name, attribute_value,
                                  static_cast<std::size_t>(n)) < 0)
      return false;
  }
  return true;
}

// The access list of the kind that the file system keeps (NFSv4 on ZFS,
// POSIX.1e on UFS), set on the new file whatever it took from its
// directory.
bool copy_access_list(int from, int to) {
#if defined(_PC_ACL_EXTENDED)
  acl_type_t type = ACL_TYPE_ACCESS;
#if defined(_PC_ACL_NFS4)
  if (::fpathconf(from, _PC_ACL_NFS4) > 0)
    type = ACL_TYPE_NFS4;
  else
#endif
      if (::fpathconf(from, _PC_ACL_EXTENDED) <= 0)
    return true;
  acl_t list = ::acl_get_fd_np(from, type);
  if (list == nullptr)
    return false;
  const bool set = ::acl_set_fd_np(to, list, type) == 0;
  ::acl_free(list);
  return set;
#else
  static_cast<void>(from);
  static_cast<void>(to);
  return true;
#endif
}

} // namespace

bool copy_attributes(int from, int to) {
  return copy_namespace(from, to, EXTATTR_NAMESPACE_USER) &&
         copy_namespace(from, to, EXTATTR_NAMESPACE_SYSTEM) &&
         copy_access_list(from, to);
}

#elif defined(NQ_ATTRIBUTES_NONE_EXIST)

bool copy_attributes(int, int) { return true; }

#else

bool copy_attributes(int, int) { return false; }

#endif

} // namespace nq::os::posix
