// The errno catalogue against the C library's own numbering: every name in
// the table must sit at the number its macro has.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "errtext/errno_catalogue.hpp"

namespace {

// Pairs the number a macro expands to with its spelling, so the headers used for the build supply
// the number and the test supplies only the name.
struct NamedErrno {
  int value;
  const char* name;
};

// Holds one row for each distinct number. EWOULDBLOCK and EDEADLOCK are left out because on
// Linux's generic numbering they equal EAGAIN (11) and EDEADLK (35); a row for either would ask
// the catalogue for a second name at the same number.
constexpr NamedErrno kLinuxErrnos[] = {
    {EPERM, "EPERM"},
    {ENOENT, "ENOENT"},
    {ESRCH, "ESRCH"},
    {EINTR, "EINTR"},
    {EIO, "EIO"},
    {ENXIO, "ENXIO"},
    {E2BIG, "E2BIG"},
    {ENOEXEC, "ENOEXEC"},
    {EBADF, "EBADF"},
    {ECHILD, "ECHILD"},
    {EAGAIN, "EAGAIN"},
    {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"},
    {EFAULT, "EFAULT"},
    {ENOTBLK, "ENOTBLK"},
    {EBUSY, "EBUSY"},
    {EEXIST, "EEXIST"},
    {EXDEV, "EXDEV"},
    {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"},
    {EISDIR, "EISDIR"},
    {EINVAL, "EINVAL"},
    {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},
    {ENOTTY, "ENOTTY"},
    {ETXTBSY, "ETXTBSY"},
    {EFBIG, "EFBIG"},
    {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},
    {EROFS, "EROFS"},
    {EMLINK, "EMLINK"},
    {EPIPE, "EPIPE"},
    {EDOM, "EDOM"},
    {ERANGE, "ERANGE"},
    {EDEADLK, "EDEADLK"},
    {ENAMETOOLONG, "ENAMETOOLONG"},
    {ENOLCK, "ENOLCK"},
    {ENOSYS, "ENOSYS"},
    {ENOTEMPTY, "ENOTEMPTY"},
    {ELOOP, "ELOOP"},
    {ENOMSG, "ENOMSG"},
    {EIDRM, "EIDRM"},
    {ECHRNG, "ECHRNG"},
    {EL2NSYNC, "EL2NSYNC"},
    {EL3HLT, "EL3HLT"},
    {EL3RST, "EL3RST"},
    {ELNRNG, "ELNRNG"},
    {EUNATCH, "EUNATCH"},
    {ENOCSI, "ENOCSI"},
    {EL2HLT, "EL2HLT"},
    {EBADE, "EBADE"},
    {EBADR, "EBADR"},
    {EXFULL, "EXFULL"},
    {ENOANO, "ENOANO"},
    {EBADRQC, "EBADRQC"},
    {EBADSLT, "EBADSLT"},
    {EBFONT, "EBFONT"},
    {ENOSTR, "ENOSTR"},
    {ENODATA, "ENODATA"},
    {ETIME, "ETIME"},
    {ENOSR, "ENOSR"},
    {ENONET, "ENONET"},
    {ENOPKG, "ENOPKG"},
    {EREMOTE, "EREMOTE"},
    {ENOLINK, "ENOLINK"},
    {EADV, "EADV"},
    {ESRMNT, "ESRMNT"},
    {ECOMM, "ECOMM"},
    {EPROTO, "EPROTO"},
    {EMULTIHOP, "EMULTIHOP"},
    {EDOTDOT, "EDOTDOT"},
    {EBADMSG, "EBADMSG"},
    {EOVERFLOW, "EOVERFLOW"},
    {ENOTUNIQ, "ENOTUNIQ"},
    {EBADFD, "EBADFD"},
    {EREMCHG, "EREMCHG"},
    {ELIBACC, "ELIBACC"},
    {ELIBBAD, "ELIBBAD"},
    {ELIBSCN, "ELIBSCN"},
    {ELIBMAX, "ELIBMAX"},
    {ELIBEXEC, "ELIBEXEC"},
    {EILSEQ, "EILSEQ"},
    {ERESTART, "ERESTART"},
    {ESTRPIPE, "ESTRPIPE"},
    {EUSERS, "EUSERS"},
    {ENOTSOCK, "ENOTSOCK"},
    {EDESTADDRREQ, "EDESTADDRREQ"},
    {EMSGSIZE, "EMSGSIZE"},
    {EPROTOTYPE, "EPROTOTYPE"},
    {ENOPROTOOPT, "ENOPROTOOPT"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
    {EOPNOTSUPP, "EOPNOTSUPP"},
    {EPFNOSUPPORT, "EPFNOSUPPORT"},
    {EAFNOSUPPORT, "EAFNOSUPPORT"},
    {EADDRINUSE, "EADDRINUSE"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL"},
    {ENETDOWN, "ENETDOWN"},
    {ENETUNREACH, "ENETUNREACH"},
    {ENETRESET, "ENETRESET"},
    {ECONNABORTED, "ECONNABORTED"},
    {ECONNRESET, "ECONNRESET"},
    {ENOBUFS, "ENOBUFS"},
    {EISCONN, "EISCONN"},
    {ENOTCONN, "ENOTCONN"},
    {ESHUTDOWN, "ESHUTDOWN"},
    {ETOOMANYREFS, "ETOOMANYREFS"},
    {ETIMEDOUT, "ETIMEDOUT"},
    {ECONNREFUSED, "ECONNREFUSED"},
    {EHOSTDOWN, "EHOSTDOWN"},
    {EHOSTUNREACH, "EHOSTUNREACH"},
    {EALREADY, "EALREADY"},
    {EINPROGRESS, "EINPROGRESS"},
    {ESTALE, "ESTALE"},
    {EUCLEAN, "EUCLEAN"},
    {ENOTNAM, "ENOTNAM"},
    {ENAVAIL, "ENAVAIL"},
    {EISNAM, "EISNAM"},
    {EREMOTEIO, "EREMOTEIO"},
    {EDQUOT, "EDQUOT"},
    {ENOMEDIUM, "ENOMEDIUM"},
    {EMEDIUMTYPE, "EMEDIUMTYPE"},
    {ECANCELED, "ECANCELED"},
    {ENOKEY, "ENOKEY"},
    {EKEYEXPIRED, "EKEYEXPIRED"},
    {EKEYREVOKED, "EKEYREVOKED"},
    {EKEYREJECTED, "EKEYREJECTED"},
    {EOWNERDEAD, "EOWNERDEAD"},
    {ENOTRECOVERABLE, "ENOTRECOVERABLE"},
    {ERFKILL, "ERFKILL"},
    {EHWPOISON, "EHWPOISON"},
};

// Works in two steps: the loop compares the catalogue with the macros, and the checks after it
// prove that the table above has neither gaps nor repeats, so that the loop really covered every
// number it should.
TEST(ErrnoCatalogue, CatalogueNamesSitAtTheirMacroValues) {
  // Counts rows, while the set below counts distinct numbers; the two agree only if no number is
  // listed twice.
  EXPECT_EQ(std::size(kLinuxErrnos), std::size_t{131});
  std::set<int> seen;
  for (const auto& e : kLinuxErrnos) {
    // Looking up by the macro's value and comparing the spelling catches an entry that has slipped
    // by one place, which would give a neighbour's name.
    EXPECT_EQ(lorv::errno_entry(e.value).name, std::string_view(e.name));
    // The exact words are sampled in the next test; here each entry must only have some.
    EXPECT_FALSE(lorv::errno_entry(e.value).description.empty());
    seen.insert(e.value);
  }
  // Exactly 1..133 without the two aliases' numbers.
  EXPECT_EQ(seen.size(), std::size_t{131});
  // The set is ordered, so its first and last elements are the smallest and largest numbers. From
  // 1 to 133 there are 133 numbers; 131 distinct ones leave two holes, and the last two checks
  // place them at 41 and 58.
  EXPECT_EQ(*seen.begin(), 1);
  EXPECT_EQ(*seen.rbegin(), 133);
  EXPECT_FALSE(seen.contains(41));
  EXPECT_FALSE(seen.contains(58));
}

// The text is the name, a colon and the kernel's wording, which often differs from strerror: 9
// reads "Bad file number" here, where glibc says "Bad file descriptor". Replacing the catalogue
// with strerror would therefore break these rows.
TEST(ErrnoCatalogue, CatalogueDescriptionsReadAsTheKernelComments) {
  struct Row {
    int value;
    std::string_view text;
  };
  const Row rows[] = {
      {1, "EPERM: Operation not permitted"},
      {2, "ENOENT: No such file or directory"},
      {9, "EBADF: Bad file number"},
      {11, "EAGAIN: Try again"},
      {16, "EBUSY: Device or resource busy"},
      {25, "ENOTTY: Not a typewriter"},
      {33, "EDOM: Math argument out of domain of func"},
      {34, "ERANGE: Math result not representable"},
      {35, "EDEADLK: Resource deadlock would occur"},
      {38, "ENOSYS: Function not implemented"},
      {40, "ELOOP: Too many symbolic links encountered"},
      {42, "ENOMSG: No message of desired type"},
      {57, "EBADSLT: Invalid slot"},
      {59, "EBFONT: Bad font file format"},
      {81, "ELIBSCN: .lib section in a.out corrupted"},
      {109, "ETOOMANYREFS: Too many references: cannot splice"},
      {121, "EREMOTEIO: Remote I/O error"},
      {125, "ECANCELED: Operation canceled"},
      {128, "EKEYREVOKED: Key has been revoked"},
      {132, "ERFKILL: Operation not possible due to RF-kill"},
      {133, "EHWPOISON: Memory page has hardware error"},
  };
  for (const auto& row : rows) EXPECT_EQ(lorv::errno_text(row.value), std::string(row.text));
}

// All ten values must give the same text, so a caller that needs the number has to report it
// separately.
TEST(ErrnoCatalogue, ValuesWithoutAnEntryFallBackAndHideTheNumber) {
  // Covers zero, negatives, the two holes, the first number past the end and both limits of int. A
  // lookup that checked only the upper bound would read before its table for the negatives. The
  // minimum is written as a subtraction because 2147483648 does not fit in an int, and a long in
  // this braced list would stop its type from being deduced.
  for (const int value : {0, -1, -2, 41, 58, 134, 255, 4096, 2147483647, -2147483647 - 1}) {
    EXPECT_EQ(lorv::errno_text(value), std::string("UnknownErrno: Unknown errno"));
  }
}

}  // namespace
