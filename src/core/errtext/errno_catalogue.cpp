/*
 * Turns an errno number into its symbolic name and a short English description by indexing a table
 * fixed at compile time. errno_entry does the lookup and maps a number without an entry to one
 * shared fallback; errno_text builds on it and joins the two parts into a single line. Because the
 * fallback is applied in the lookup, the formatting step needs no error path of its own. The table
 * is constant and nothing else is kept between calls, so lookups need no initialisation, no order
 * and no locking.
 */
#include "errtext/errno_catalogue.hpp"

#include <array>

namespace lorv {
namespace {

// Stands in for numbers outside the table and for the empty slots inside it. Both parts are filled
// in, so callers get printable text for any int. Since the number is not part of it,
// errno_text(0), errno_text(41) and errno_text(500) all give the same "UnknownErrno: Unknown
// errno".
constexpr ErrnoEntry kUnknownErrno{"UnknownErrno", "Unknown errno"};

// Indexed by value - 1. An empty name marks a number Linux never assigned.
constexpr std::array<ErrnoEntry, 133> kCatalogue{{
    {"EPERM", "Operation not permitted"},              // 1
    {"ENOENT", "No such file or directory"},           // 2
    {"ESRCH", "No such process"},                      // 3
    {"EINTR", "Interrupted system call"},              // 4
    {"EIO", "I/O error"},                              // 5
    {"ENXIO", "No such device or address"},            // 6
    {"E2BIG", "Argument list too long"},               // 7
    {"ENOEXEC", "Exec format error"},                  // 8
    {"EBADF", "Bad file number"},                      // 9
    {"ECHILD", "No child processes"},                  // 10
    {"EAGAIN", "Try again"},                           // 11
    {"ENOMEM", "Out of memory"},                       // 12
    {"EACCES", "Permission denied"},                   // 13
    {"EFAULT", "Bad address"},                         // 14
    {"ENOTBLK", "Block device required"},              // 15
    {"EBUSY", "Device or resource busy"},              // 16
    {"EEXIST", "File exists"},                         // 17
    {"EXDEV", "Cross-device link"},                    // 18
    {"ENODEV", "No such device"},                      // 19
    {"ENOTDIR", "Not a directory"},                    // 20
    {"EISDIR", "Is a directory"},                      // 21
    {"EINVAL", "Invalid argument"},                    // 22
    {"ENFILE", "File table overflow"},                 // 23
    {"EMFILE", "Too many open files"},                 // 24
    {"ENOTTY", "Not a typewriter"},                    // 25
    {"ETXTBSY", "Text file busy"},                     // 26
    {"EFBIG", "File too large"},                       // 27
    {"ENOSPC", "No space left on device"},             // 28
    {"ESPIPE", "Illegal seek"},                        // 29
    {"EROFS", "Read-only file system"},                // 30
    {"EMLINK", "Too many links"},                      // 31
    {"EPIPE", "Broken pipe"},                          // 32
    {"EDOM", "Math argument out of domain of func"},   // 33
    {"ERANGE", "Math result not representable"},       // 34
    {"EDEADLK", "Resource deadlock would occur"},      // 35
    {"ENAMETOOLONG", "File name too long"},            // 36
    {"ENOLCK", "No record locks available"},           // 37
    {"ENOSYS", "Function not implemented"},            // 38
    {"ENOTEMPTY", "Directory not empty"},              // 39
    {"ELOOP", "Too many symbolic links encountered"},  // 40
    {},                                                // 41: only the alias EWOULDBLOCK lives here
    {"ENOMSG", "No message of desired type"},          // 42
    {"EIDRM", "Identifier removed"},                   // 43
    {"ECHRNG", "Channel number out of range"},         // 44
    {"EL2NSYNC", "Level 2 not synchronized"},          // 45
    {"EL3HLT", "Level 3 halted"},                      // 46
    {"EL3RST", "Level 3 reset"},                       // 47
    {"ELNRNG", "Link number out of range"},            // 48
    {"EUNATCH", "Protocol driver not attached"},       // 49
    {"ENOCSI", "No CSI structure available"},          // 50
    {"EL2HLT", "Level 2 halted"},                      // 51
    {"EBADE", "Invalid exchange"},                     // 52
    {"EBADR", "Invalid request descriptor"},           // 53
    {"EXFULL", "Exchange full"},                       // 54
    {"ENOANO", "No anode"},                            // 55
    {"EBADRQC", "Invalid request code"},               // 56
    {"EBADSLT", "Invalid slot"},                       // 57
    {},                                                // 58: only the alias EDEADLOCK lives here
    {"EBFONT", "Bad font file format"},                // 59
    {"ENOSTR", "Device not a stream"},                 // 60
    {"ENODATA", "No data available"},                  // 61
    {"ETIME", "Timer expired"},                        // 62
    {"ENOSR", "Out of streams resources"},             // 63
    {"ENONET", "Machine is not on the network"},       // 64
    {"ENOPKG", "Package not installed"},               // 65
    {"EREMOTE", "Object is remote"},                   // 66
    {"ENOLINK", "Link has been severed"},              // 67
    {"EADV", "Advertise error"},                       // 68
    {"ESRMNT", "Srmount error"},                       // 69
    {"ECOMM", "Communication error on send"},          // 70
    {"EPROTO", "Protocol error"},                      // 71
    {"EMULTIHOP", "Multihop attempted"},               // 72
    {"EDOTDOT", "RFS specific error"},                 // 73
    {"EBADMSG", "Not a data message"},                 // 74
    {"EOVERFLOW", "Value too large for defined data type"},           // 75
    {"ENOTUNIQ", "Name not unique on network"},                       // 76
    {"EBADFD", "File descriptor in bad state"},                       // 77
    {"EREMCHG", "Remote address changed"},                            // 78
    {"ELIBACC", "Can not access a needed shared library"},            // 79
    {"ELIBBAD", "Accessing a corrupted shared library"},              // 80
    {"ELIBSCN", ".lib section in a.out corrupted"},                   // 81
    {"ELIBMAX", "Attempting to link in too many shared libraries"},   // 82
    {"ELIBEXEC", "Cannot exec a shared library directly"},            // 83
    {"EILSEQ", "Illegal byte sequence"},                              // 84
    {"ERESTART", "Interrupted system call should be restarted"},      // 85
    {"ESTRPIPE", "Streams pipe error"},                               // 86
    {"EUSERS", "Too many users"},                                     // 87
    {"ENOTSOCK", "Socket operation on non-socket"},                   // 88
    {"EDESTADDRREQ", "Destination address required"},                 // 89
    {"EMSGSIZE", "Message too long"},                                 // 90
    {"EPROTOTYPE", "Protocol wrong type for socket"},                 // 91
    {"ENOPROTOOPT", "Protocol not available"},                        // 92
    {"EPROTONOSUPPORT", "Protocol not supported"},                    // 93
    {"ESOCKTNOSUPPORT", "Socket type not supported"},                 // 94
    {"EOPNOTSUPP", "Operation not supported on transport endpoint"},  // 95
    {"EPFNOSUPPORT", "Protocol family not supported"},                // 96
    {"EAFNOSUPPORT", "Address family not supported by protocol"},     // 97
    {"EADDRINUSE", "Address already in use"},                         // 98
    {"EADDRNOTAVAIL", "Cannot assign requested address"},             // 99
    {"ENETDOWN", "Network is down"},                                  // 100
    {"ENETUNREACH", "Network is unreachable"},                        // 101
    {"ENETRESET", "Network dropped connection because of reset"},     // 102
    {"ECONNABORTED", "Software caused connection abort"},             // 103
    {"ECONNRESET", "Connection reset by peer"},                       // 104
    {"ENOBUFS", "No buffer space available"},                         // 105
    {"EISCONN", "Transport endpoint is already connected"},           // 106
    {"ENOTCONN", "Transport endpoint is not connected"},              // 107
    {"ESHUTDOWN", "Cannot send after transport endpoint shutdown"},   // 108
    {"ETOOMANYREFS", "Too many references: cannot splice"},           // 109
    {"ETIMEDOUT", "Connection timed out"},                            // 110
    {"ECONNREFUSED", "Connection refused"},                           // 111
    {"EHOSTDOWN", "Host is down"},                                    // 112
    {"EHOSTUNREACH", "No route to host"},                             // 113
    {"EALREADY", "Operation already in progress"},                    // 114
    {"EINPROGRESS", "Operation now in progress"},                     // 115
    {"ESTALE", "Stale file handle"},                                  // 116
    {"EUCLEAN", "Structure needs cleaning"},                          // 117
    {"ENOTNAM", "Not a XENIX named type file"},                       // 118
    {"ENAVAIL", "No XENIX semaphores available"},                     // 119
    {"EISNAM", "Is a named type file"},                               // 120
    {"EREMOTEIO", "Remote I/O error"},                                // 121
    {"EDQUOT", "Quota exceeded"},                                     // 122
    {"ENOMEDIUM", "No medium found"},                                 // 123
    {"EMEDIUMTYPE", "Wrong medium type"},                             // 124
    {"ECANCELED", "Operation canceled"},                              // 125
    {"ENOKEY", "Required key not available"},                         // 126
    {"EKEYEXPIRED", "Key has expired"},                               // 127
    {"EKEYREVOKED", "Key has been revoked"},                          // 128
    {"EKEYREJECTED", "Key was rejected by service"},                  // 129
    {"EOWNERDEAD", "Owner died"},                                     // 130
    {"ENOTRECOVERABLE", "State not recoverable"},                     // 131
    {"ERFKILL", "Operation not possible due to RF-kill"},             // 132
    {"EHWPOISON", "Memory page has hardware error"},                  // 133
}};

}  // namespace

// Accepts any int and reports an unknown number through the returned entry, not through an error.
// The entry comes back by value, but it is just two views of string literals, so the copy
// allocates nothing and its text stays valid for the whole run of the program. Callers can keep
// the views without copying the characters. A caller that must tell an unknown number apart has to
// look at the name, since there is no separate flag.
ErrnoEntry errno_entry(int value) noexcept {
  // This must come before the subtraction below: 0 would otherwise become index -1, which the cast
  // turns into a huge one, and the smallest int would overflow. The upper limit follows the
  // table's size, so 133 passes and 134 does not. The size is cast to int to keep the comparison
  // signed. Negative numbers, such as the -2 form in which kernel code returns ENOENT, are not
  // negated here; they get the fallback.
  if (value < 1 || value > static_cast<int>(kCatalogue.size())) return kUnknownErrno;
  // Slot 0 holds errno 1, so 2 reads index 1, ENOENT, and 133 reads index 132, EHWPOISON. The
  // position in the table is the only link between a number and its text: removing a row, or
  // inserting one in the middle, would silently shift the entries after it. The numbers beside the
  // rows are comments that the compiler does not check.
  const ErrnoEntry& entry = kCatalogue[static_cast<std::size_t>(value - 1)];
  // The empty slots for 41 and 58 have to stay in the table to keep later rows in place, so they
  // are caught here and not by the range check. Only the name is tested; a row with a description
  // but no name would also count as unknown. If the array were declared larger than its list of
  // rows, the extra slots would be empty and end up here too.
  return entry.name.empty() ? kUnknownErrno : entry;
}

// Gives one line for any int, with the fallback's text for an unknown number, so the result is
// never empty. Unlike the lookup it is not noexcept, because building the string may allocate.
std::string errno_text(int value) {
  // A copy is enough here, as the views point at literals and not into the entry.
  const ErrnoEntry entry = errno_entry(value);
  std::string text;
  // The 2 is the length of ": ". For errno 2 this reserves 6 + 2 + 25 = 33 characters, the exact
  // length of the result, so the appends below do not have to grow the string. If the separator
  // changes, this count should change with it, though a wrong count would cost only a reallocation
  // and not correctness.
  text.reserve(entry.name.size() + 2 + entry.description.size());
  text.append(entry.name).append(": ").append(entry.description);
  return text;
}

}  // namespace lorv
