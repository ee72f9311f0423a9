/* Compiles the string helper header as C11. */
#include "pic24/text.h"

size_t text_header_check(char *buf, size_t size);

size_t text_header_check(char *buf, size_t size) {
  if (url_encode("a b", buf, size) == NULL) return TEXT_ERROR;
  return text_copy(buf, size, "x");
}
