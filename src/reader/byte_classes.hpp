// The byte classes of the number text file, stated once for the reader and
// its kernels. Only data lives here: the kernels' files are built for their
// own processors.
#ifndef NQ_READER_BYTE_CLASSES_HPP
#define NQ_READER_BYTE_CLASSES_HPP

namespace nq {

// Carriage return has a class of its own because it is dropped rather than
// separating: it may stand inside a number. Ctrl-Z is `other` here: the
// kernels leave it to the plain loop, which ends the data there. Every byte
// not named here, 128 to 255 and NUL among them, is `other`.
enum byte_class : unsigned char { other, space, digit, sign, carriage_return };

constexpr unsigned char ctrl_z = 26;
constexpr unsigned char line_feed = 10;

struct class_table {
  byte_class of[256];
  constexpr class_table() : of{} {
    of[9] = of[10] = of[11] = of[12] = of[32] = space;
    for (int d = '0'; d <= '9'; ++d)
      of[d] = digit;
    of[static_cast<unsigned char>('+')] = of[static_cast<unsigned char>('-')] =
        sign;
    of[13] = carriage_return;
  }
};
constexpr class_table classes;

} // namespace nq

#endif
