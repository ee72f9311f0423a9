/* String helpers of the PIC24 library: bounded copy and append, URL encoding
 * and decoding, case changes, reversal, space replacement, trimming and a
 * digit test.
 *
 * All functions work on bytes of NUL-terminated strings with the character
 * classes of the POSIX ("C") locale, whatever locale the process runs in.
 * Sizes are buffer sizes in bytes including the terminating NUL.
 *
 * Length results are of type size_t; TEXT_ERROR ((size_t)-1) is the error.
 * Text results are the destination, or a null pointer on failure. A failed
 * transformation may leave partial, unterminated output in dst. */
#ifndef PIC24_TEXT_H
#define PIC24_TEXT_H

#include <stddef.h>

#include "pic24_common/pic24_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Error result of the length functions. */
#define TEXT_ERROR ((size_t)-1)

/* ---- Bounded copy and append --------------------------------------------
 * These always terminate dst (when they write at all) and return the length
 * of the text they tried to build: a result >= size means it was cut. */

/* Copies src into dst, at most size - 1 bytes, and terminates. Returns the
 * length of src; TEXT_ERROR without writing when dst or src is null or size
 * is 0. */
PIC24_API size_t text_copy(char *dst, size_t size, const char *src);

/* As text_copy, reading src only up to its first n bytes. Returns the length
 * of src limited to n. */
PIC24_API size_t text_copy_n(char *dst, size_t size, const char *src, size_t n);

/* Appends src to the text in dst, as much as fits, and terminates. Returns
 * the length of the text in dst plus the length of src; TEXT_ERROR without
 * writing when dst or src is null, size is 0 or the first size bytes of dst
 * hold no NUL. */
PIC24_API size_t text_append(char *dst, size_t size, const char *src);

/* As text_append, with src limited to its first n bytes. */
PIC24_API size_t text_append_n(char *dst, size_t size, const char *src, size_t n);

/* ---- Tests --------------------------------------------------------------- */

/* 1 when str is non-empty, max > 0 and each of the first min(strlen(str), max)
 * bytes is a decimal digit; else 0. */
PIC24_API int text_is_digits(const char *str, size_t max);

/* ---- URL encoding --------------------------------------------------------- */

/* Copies ASCII letters, digits and "-._~" and writes every other byte as '%'
 * and two lowercase hex digits. Fails when src or dst is null, size is 0, the
 * encoded text and its NUL do not fit into size bytes, or dst overlaps the
 * source text (in-place encoding is not possible). */
PIC24_API char *url_encode(const char *src, char *dst, size_t size);

/* Turns '%' and two hex digits (either case) into the byte they give; every
 * other byte, '+' included, is copied unchanged. Fails when src or dst is
 * null, size is 0, or the decoded text and its NUL do not fit. dst may be
 * src or lie before it; it may not start inside the source text after src. */
PIC24_API char *url_decode(const char *src, char *dst, size_t size);

/* url_decode(str, str, strlen(str) + 1); null for a null str. */
PIC24_API char *url_decode_in_place(char *str);

/* ---- Case, reversal, space replacement -----------------------------------
 * With L = strlen(src) + 1, these fail when src or dst is null, size < L, or
 * the L-byte ranges at src and dst overlap without being the same address.
 * dst == src converts in place. */

PIC24_API char *text_to_upper(const char *src, char *dst, size_t size);
PIC24_API char *text_to_lower(const char *src, char *dst, size_t size);
PIC24_API char *text_to_upper_in_place(char *str);
PIC24_API char *text_to_lower_in_place(char *str);

/* Writes src in reverse byte order into dst and terminates. */
PIC24_API char *text_reverse(const char *src, char *dst, size_t size);
/* Reverses str in place; null for a null str. */
PIC24_API char *text_reverse_in_place(char *str);

/* Copies src with every space (0x20) replaced by ch; also fails when ch is
 * NUL. */
PIC24_API char *text_replace_spaces(const char *src, char *dst, size_t size, char ch);
PIC24_API char *text_replace_spaces_in_place(char *str, char ch);

/* ---- Trimming --------------------------------------------------------------
 * Null when str (or set) is null; otherwise str, trimmed in place. An empty
 * set leaves str unchanged. */

/* Removes the leading bytes that occur in set by moving the rest forward. */
PIC24_API char *text_trim_left(char *str, const char *set);
/* Overwrites the trailing bytes that occur in set with NUL. */
PIC24_API char *text_trim_right(char *str, const char *set);
/* text_trim_right, then text_trim_left. */
PIC24_API char *text_trim(char *str, const char *set);

/* The three trims with the set " " (space only). */
PIC24_API char *text_trim_left_spaces(char *str);
PIC24_API char *text_trim_right_spaces(char *str);
PIC24_API char *text_trim_spaces(char *str);

/* The three trims with the white-space set " \f\n\r\t\v". */
PIC24_API char *text_trim_left_ws(char *str);
PIC24_API char *text_trim_right_ws(char *str);
PIC24_API char *text_trim_ws(char *str);

/* Copies src without its white-space bytes (" \f\n\r\t\v") and terminates.
 * Fails when src or dst is null or size is 0, and as soon as a byte of src,
 * white space or not, is reached while only 1 byte of room is left. dst may
 * be src or lie before it; it may not start inside the source text after
 * src. */
PIC24_API char *text_remove_ws(const char *src, char *dst, size_t size);

#ifdef __cplusplus
}
#endif

#endif
