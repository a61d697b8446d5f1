/* The tree that html5ever builds from a page (scripting off), as flat arrays in document order:
   the C side of the static library gleanstack_flat_sink. A template's contents follow the
   template as a GS_FLAT_CONTENTS node whose parent is the template, before its children. */
#ifndef GLEANSTACK_PARSER_FLAT_SINK_H
#define GLEANSTACK_PARSER_FLAT_SINK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { GS_FLAT_ELEMENT = 1, GS_FLAT_TEXT = 3, GS_FLAT_COMMENT = 8, GS_FLAT_CONTENTS = 11 };
enum { GS_FLAT_HTML = 0, GS_FLAT_SVG = 1, GS_FLAT_MATHML = 2 };
#define GS_FLAT_NONE UINT32_MAX

/* A node of the document, after its parent. Strings are UTF-8 and not NUL-terminated. */
typedef struct GsFlatNode {
  const char* data;         /* text or comment: its characters */
  uint32_t length;          /* of data */
  uint32_t parent;          /* index of the parent node, GS_FLAT_NONE for the document */
  uint32_t name;            /* element: index into names */
  uint32_t first_attribute; /* element: its attributes, in order */
  uint32_t attributes;
  uint8_t kind;    /* GS_FLAT_ELEMENT, GS_FLAT_TEXT, GS_FLAT_COMMENT, GS_FLAT_CONTENTS */
  uint8_t foreign; /* element: its namespace, GS_FLAT_HTML, GS_FLAT_SVG or GS_FLAT_MATHML */
} GsFlatNode;

typedef struct GsFlatAttribute {
  const char* value;
  uint32_t length;
  uint32_t name; /* index into names */
} GsFlatAttribute;

/* An element or attribute name in ASCII lower case, an attribute's prefix ("xlink:") included. */
typedef struct GsFlatName {
  const char* data;
  uint32_t length;
} GsFlatName;

typedef struct GsFlatTree {
  const GsFlatNode* nodes;
  size_t node_count;
  const GsFlatAttribute* attributes;
  size_t attribute_count;
  const GsFlatName* names;
  size_t name_count;
  const char* error; /* why the parse failed */
  size_t error_length;
  void* owner; /* what the pointers point into */
} GsFlatTree;

/* Parses `length` bytes at `html` as UTF-8, each maximal ill-formed sequence read as U+FFFD,
   into `out`. Answers 0, or 1 when the tree builder failed: `out->error` then says why, and the
   tree is empty. Release `out->owner` with gs_flat_tree_free in either case. */
int gs_flat_tree_parse(const char* html, size_t length, GsFlatTree* out);

/* Releases what gs_flat_tree_parse made; null does nothing. */
void gs_flat_tree_free(void* owner);

#ifdef __cplusplus
}
#endif

#endif
