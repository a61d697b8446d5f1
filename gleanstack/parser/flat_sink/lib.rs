//! A page's HTML through html5ever's tree construction into a tree of linked node indices,
//! handed to C as flat arrays in document order (see flat_sink.h). Nothing here recurses over
//! the tree, and a panic never crosses the C boundary.

use std::borrow::Cow;
use std::cell::RefCell;
use std::collections::{HashMap, HashSet};
use std::hash::{BuildHasherDefault, Hasher};
use std::os::raw::c_int;
use std::panic::{self, AssertUnwindSafe};
use std::sync::Once;

use html5ever::tendril::{ByteTendril, StrTendril, TendrilSink};
use html5ever::tree_builder::{
    AppendNode, AppendText, ElementFlags, NodeOrText, QuirksMode, TreeBuilderOpts, TreeSink,
};
use html5ever::{
    namespace_url, ns, parse_document, Attribute, ExpandedName, LocalName, ParseOpts, Prefix,
    QualName,
};

const NONE: u32 = u32::MAX;
const DOCUMENT: u32 = 0;

enum Data {
    Document,
    Element {
        attrs: Vec<Attribute>,
        mathml_annotation_xml_integration_point: bool,
        template_contents: u32,
    },
    Text(StrTendril),
    Comment(StrTendril),
    // A template's contents, and processing instructions (which HTML never makes): out of the
    // document.
    Detached,
}

struct Node {
    parent: u32,
    first: u32,
    last: u32,
    prev: u32,
    next: u32,
    data: Data,
}

/// The tree as the tree builder makes it: nodes by index, linked both ways. Element names sit
/// apart, by the same index: the tree builder reads them along all the open elements, and a
/// compact array keeps those reads in cache.
struct FlatSink {
    nodes: Vec<Node>,
    names: Vec<QualName>,
}

impl FlatSink {
    fn new() -> FlatSink {
        let mut sink =
            FlatSink { nodes: Vec::with_capacity(1024), names: Vec::with_capacity(1024) };
        sink.add(Data::Document);
        sink
    }

    fn add(&mut self, data: Data) -> u32 {
        self.add_named(data, QualName::new(None, ns!(), LocalName::from("")))
    }

    fn add_named(&mut self, data: Data, name: QualName) -> u32 {
        let id = self.nodes.len();
        assert!(id < NONE as usize, "more nodes than the tree holds");
        self.nodes.push(Node {
            parent: NONE,
            first: NONE,
            last: NONE,
            prev: NONE,
            next: NONE,
            data,
        });
        self.names.push(name);
        id as u32
    }

    fn detach(&mut self, n: u32) {
        let Node { parent, prev, next, .. } = self.nodes[n as usize];
        if parent == NONE {
            return;
        }
        if prev != NONE {
            self.nodes[prev as usize].next = next;
        } else {
            self.nodes[parent as usize].first = next;
        }
        if next != NONE {
            self.nodes[next as usize].prev = prev;
        } else {
            self.nodes[parent as usize].last = prev;
        }
        let node = &mut self.nodes[n as usize];
        node.parent = NONE;
        node.prev = NONE;
        node.next = NONE;
    }

    // `n`, detached, as the last child of `parent`.
    fn link_last(&mut self, parent: u32, n: u32) {
        let last = self.nodes[parent as usize].last;
        {
            let node = &mut self.nodes[n as usize];
            node.parent = parent;
            node.prev = last;
            node.next = NONE;
        }
        if last != NONE {
            self.nodes[last as usize].next = n;
        } else {
            self.nodes[parent as usize].first = n;
        }
        self.nodes[parent as usize].last = n;
    }

    // `n`, detached, right before `sibling`, which has a parent.
    fn link_before(&mut self, sibling: u32, n: u32) {
        let Node { parent, prev, .. } = self.nodes[sibling as usize];
        {
            let node = &mut self.nodes[n as usize];
            node.parent = parent;
            node.prev = prev;
            node.next = sibling;
        }
        self.nodes[sibling as usize].prev = n;
        if prev != NONE {
            self.nodes[prev as usize].next = n;
        } else {
            self.nodes[parent as usize].first = n;
        }
    }

    // Appends to the text node `n` and answers true, or answers false when `n` is none or no text.
    fn extend_text(&mut self, n: u32, text: &StrTendril) -> bool {
        if n == NONE {
            return false;
        }
        match self.nodes[n as usize].data {
            Data::Text(ref mut t) => {
                t.push_tendril(text);
                true
            }
            _ => false,
        }
    }
}

impl TreeSink for FlatSink {
    type Handle = u32;
    type Output = FlatSink;

    fn finish(self) -> FlatSink {
        self
    }

    fn parse_error(&mut self, _msg: Cow<'static, str>) {}

    fn get_document(&mut self) -> u32 {
        DOCUMENT
    }

    fn elem_name<'a>(&'a self, target: &'a u32) -> ExpandedName<'a> {
        self.names[*target as usize].expanded()
    }

    fn create_element(
        &mut self,
        name: QualName,
        attrs: Vec<Attribute>,
        flags: ElementFlags,
    ) -> u32 {
        let template_contents = if flags.template { self.add(Data::Detached) } else { NONE };
        self.add_named(
            Data::Element {
                attrs,
                mathml_annotation_xml_integration_point: flags
                    .mathml_annotation_xml_integration_point,
                template_contents,
            },
            name,
        )
    }

    fn create_comment(&mut self, text: StrTendril) -> u32 {
        self.add(Data::Comment(text))
    }

    fn create_pi(&mut self, _target: StrTendril, _data: StrTendril) -> u32 {
        self.add(Data::Detached)
    }

    fn append(&mut self, parent: &u32, child: NodeOrText<u32>) {
        match child {
            AppendText(text) => {
                let last = self.nodes[*parent as usize].last;
                if !self.extend_text(last, &text) {
                    let n = self.add(Data::Text(text));
                    self.link_last(*parent, n);
                }
            }
            AppendNode(n) => {
                self.detach(n);
                self.link_last(*parent, n);
            }
        }
    }

    fn append_based_on_parent_node(
        &mut self,
        element: &u32,
        prev_element: &u32,
        child: NodeOrText<u32>,
    ) {
        if self.nodes[*element as usize].parent != NONE {
            self.append_before_sibling(element, child);
        } else {
            self.append(prev_element, child);
        }
    }

    fn append_doctype_to_document(
        &mut self,
        _name: StrTendril,
        _public_id: StrTendril,
        _system_id: StrTendril,
    ) {
    }

    fn get_template_contents(&mut self, target: &u32) -> u32 {
        match self.nodes[*target as usize].data {
            Data::Element { template_contents, .. } if template_contents != NONE => {
                template_contents
            }
            _ => panic!("the tree builder asked the contents of an element that is no template"),
        }
    }

    fn same_node(&self, x: &u32, y: &u32) -> bool {
        x == y
    }

    fn set_quirks_mode(&mut self, _mode: QuirksMode) {}

    fn append_before_sibling(&mut self, sibling: &u32, child: NodeOrText<u32>) {
        if self.nodes[*sibling as usize].parent == NONE {
            panic!("the tree builder inserted before a node that has no parent");
        }
        match child {
            AppendText(text) => {
                let prev = self.nodes[*sibling as usize].prev;
                if !self.extend_text(prev, &text) {
                    let n = self.add(Data::Text(text));
                    self.link_before(*sibling, n);
                }
            }
            AppendNode(n) => {
                self.detach(n);
                self.link_before(*sibling, n);
            }
        }
    }

    // A later <html> or <body> tag: its attributes that the element lacks, in their order. The
    // names are looked up in a set, so that many attributes on both sides cost no square.
    fn add_attrs_if_missing(&mut self, target: &u32, attrs: Vec<Attribute>) {
        if let Data::Element { attrs: ref mut have, .. } = self.nodes[*target as usize].data {
            if attrs.is_empty() {
                return;
            }
            let mut names: HashSet<QualName> = have.iter().map(|h| h.name.clone()).collect();
            for a in attrs {
                if names.insert(a.name.clone()) {
                    have.push(a);
                }
            }
        }
    }

    fn remove_from_parent(&mut self, target: &u32) {
        self.detach(*target);
    }

    fn reparent_children(&mut self, node: &u32, new_parent: &u32) {
        let mut child = self.nodes[*node as usize].first;
        while child != NONE {
            let next = self.nodes[child as usize].next;
            self.detach(child);
            self.link_last(*new_parent, child);
            child = next;
        }
    }

    fn is_mathml_annotation_xml_integration_point(&self, handle: &u32) -> bool {
        match self.nodes[*handle as usize].data {
            Data::Element { mathml_annotation_xml_integration_point, .. } => {
                mathml_annotation_xml_integration_point
            }
            _ => false,
        }
    }
}

// The C side of the result: see flat_sink.h.

#[repr(C)]
pub struct GsFlatNode {
    data: *const u8,
    length: u32,
    parent: u32,
    name: u32,
    first_attribute: u32,
    attributes: u32,
    kind: u8,
    foreign: u8,
}

#[repr(C)]
pub struct GsFlatAttribute {
    value: *const u8,
    length: u32,
    name: u32,
}

#[repr(C)]
pub struct GsFlatName {
    data: *const u8,
    length: u32,
}

#[repr(C)]
pub struct GsFlatTree {
    nodes: *const GsFlatNode,
    node_count: usize,
    attributes: *const GsFlatAttribute,
    attribute_count: usize,
    names: *const GsFlatName,
    name_count: usize,
    error: *const u8,
    error_length: usize,
    owner: *mut Flattened,
}

const KIND_ELEMENT: u8 = 1;
const KIND_TEXT: u8 = 3;
const KIND_COMMENT: u8 = 8;
const KIND_CONTENTS: u8 = 11;
const FOREIGN_SVG: u8 = 1;
const FOREIGN_MATHML: u8 = 2;

// Atoms hash as their precomputed hash; nothing else is hashed here.
#[derive(Default)]
struct AtomHasher(u64);

impl Hasher for AtomHasher {
    fn finish(&self) -> u64 {
        self.0
    }
    fn write(&mut self, bytes: &[u8]) {
        for &b in bytes {
            self.0 = (self.0.rotate_left(5) ^ u64::from(b)).wrapping_mul(0x51_7c_c1_b7_27_22_0a_95);
        }
    }
    fn write_u32(&mut self, v: u32) {
        self.0 = (self.0.rotate_left(5) ^ u64::from(v)).wrapping_mul(0x51_7c_c1_b7_27_22_0a_95);
    }
    fn write_u64(&mut self, v: u64) {
        self.0 = (self.0.rotate_left(5) ^ v).wrapping_mul(0x51_7c_c1_b7_27_22_0a_95);
    }
}

/// What the C side reads, and all that its pointers point into.
pub struct Flattened {
    nodes: Vec<GsFlatNode>,
    attributes: Vec<GsFlatAttribute>,
    names: Vec<GsFlatName>,
    // Texts joined from several nodes, and names changed for their form in the tree.
    owned: Vec<Box<str>>,
    error: String,
    _tree: FlatSink,
    _named: HashMap<(Option<Prefix>, LocalName), u32, BuildHasherDefault<AtomHasher>>,
}

fn length(s: &str) -> u32 {
    u32::try_from(s.len()).expect("a text longer than the tree holds")
}

impl Flattened {
    // The index of the name `prefix:local` in ASCII lower case (`local` alone for an empty
    // prefix, which foreign content gives `xmlns`).
    fn name(&mut self, prefix: &Option<Prefix>, local: &LocalName) -> u32 {
        let prefix = &prefix.as_ref().filter(|p| !p.is_empty()).cloned();
        let key = (prefix.clone(), local.clone());
        if let Some(&i) = self._named.get(&key) {
            return i;
        }
        let i = self.names.len() as u32;
        let plain: &str = local;
        let text: &str = if prefix.is_none() && !plain.bytes().any(|b| b.is_ascii_uppercase()) {
            // An atom's text lives as long as the atom, which the map holds.
            plain
        } else {
            let mut s = String::new();
            if let Some(p) = prefix {
                s.push_str(p);
                s.push(':');
            }
            s.push_str(plain);
            s.make_ascii_lowercase();
            self.owned.push(s.into_boxed_str());
            self.owned.last().unwrap()
        };
        self.names.push(GsFlatName { data: text.as_ptr(), length: length(text) });
        self._named.insert(key, i);
        i
    }

    // No tree; `error` says why there is none, when it is not empty.
    fn empty(error: String) -> Box<Flattened> {
        Box::new(Flattened {
            nodes: Vec::new(),
            attributes: Vec::new(),
            names: Vec::new(),
            owned: Vec::new(),
            error,
            _tree: FlatSink { nodes: Vec::new(), names: Vec::new() },
            _named: HashMap::default(),
        })
    }

    fn from_tree(tree: FlatSink) -> Box<Flattened> {
        let mut out = Flattened::empty(String::new());
        out.nodes.reserve(tree.nodes.len());
        // The tree's strings are read in place: it moves into `out` afterwards, which moves no
        // string (tendrils and atoms keep their buffers).
        let nodes = &tree.nodes;
        // (node, index of its copy) of the elements whose children are being visited. A
        // template's contents come right after the template, as a node of their own, before the
        // template's children.
        let mut open: Vec<(u32, u32)> = vec![(DOCUMENT, NONE)];
        let mut cur = nodes[DOCUMENT as usize].first;
        loop {
            if cur == NONE {
                let (done, _) = open.pop().unwrap();
                if open.is_empty() {
                    break;
                }
                cur = match nodes[done as usize].data {
                    // The contents are done: the template's own children follow.
                    Data::Detached => nodes[open.last().unwrap().0 as usize].first,
                    _ => nodes[done as usize].next,
                };
                continue;
            }
            let parent = open.last().unwrap().1;
            let node = &nodes[cur as usize];
            match node.data {
                Data::Element { ref attrs, template_contents, .. } => {
                    let name = &tree.names[cur as usize];
                    let first_attribute = out.attributes.len() as u32;
                    for a in attrs {
                        let n = out.name(&a.name.prefix, &a.name.local);
                        out.attributes.push(GsFlatAttribute {
                            value: a.value.as_ptr(),
                            length: length(&a.value),
                            name: n,
                        });
                    }
                    let element_name = out.name(&None, &name.local);
                    let index = out.nodes.len() as u32;
                    out.nodes.push(GsFlatNode {
                        data: std::ptr::null(),
                        length: 0,
                        parent,
                        name: element_name,
                        first_attribute,
                        attributes: attrs.len() as u32,
                        kind: KIND_ELEMENT,
                        foreign: if name.ns == ns!(svg) {
                            FOREIGN_SVG
                        } else if name.ns == ns!(mathml) {
                            FOREIGN_MATHML
                        } else {
                            0
                        },
                    });
                    if template_contents != NONE && nodes[template_contents as usize].first != NONE
                    {
                        out.nodes.push(GsFlatNode {
                            data: std::ptr::null(),
                            length: 0,
                            parent: index,
                            name: NONE,
                            first_attribute: 0,
                            attributes: 0,
                            kind: KIND_CONTENTS,
                            foreign: 0,
                        });
                        open.push((cur, index));
                        open.push((template_contents, index + 1));
                        cur = nodes[template_contents as usize].first;
                        continue;
                    }
                    if node.first != NONE {
                        open.push((cur, index));
                        cur = node.first;
                        continue;
                    }
                    cur = node.next;
                }
                Data::Text(ref text) => {
                    // Texts that meet once a node between them went are one text.
                    let mut end = node.next;
                    let mut joined: Option<String> = None;
                    while end != NONE {
                        match nodes[end as usize].data {
                            Data::Text(ref more) => {
                                joined.get_or_insert_with(|| text.to_string()).push_str(more);
                                end = nodes[end as usize].next;
                            }
                            _ => break,
                        }
                    }
                    let (data, len) = match joined {
                        Some(s) => {
                            out.owned.push(s.into_boxed_str());
                            let s = out.owned.last().unwrap();
                            (s.as_ptr(), length(s))
                        }
                        None => (text.as_ptr(), length(text)),
                    };
                    out.nodes.push(GsFlatNode {
                        data,
                        length: len,
                        parent,
                        name: NONE,
                        first_attribute: 0,
                        attributes: 0,
                        kind: KIND_TEXT,
                        foreign: 0,
                    });
                    cur = end;
                }
                Data::Comment(ref text) => {
                    out.nodes.push(GsFlatNode {
                        data: text.as_ptr(),
                        length: length(text),
                        parent,
                        name: NONE,
                        first_attribute: 0,
                        attributes: 0,
                        kind: KIND_COMMENT,
                        foreign: 0,
                    });
                    cur = node.next;
                }
                Data::Document | Data::Detached => cur = node.next,
            }
        }
        out._tree = tree;
        out
    }
}

thread_local! {
    static PANIC_MESSAGE: RefCell<String> = RefCell::new(String::new());
}

// A panic's message is kept for the error that the C side raises, not printed.
fn keep_panic_messages() {
    static ONCE: Once = Once::new();
    ONCE.call_once(|| {
        panic::set_hook(Box::new(|info| {
            let text = if let Some(s) = info.payload().downcast_ref::<&str>() {
                (*s).to_string()
            } else if let Some(s) = info.payload().downcast_ref::<String>() {
                s.clone()
            } else {
                "a panic without a message".to_string()
            };
            let at = info
                .location()
                .map(|l| format!(" ({}:{})", l.file(), l.line()))
                .unwrap_or_default();
            PANIC_MESSAGE.with(|m| *m.borrow_mut() = text + &at);
        }));
    });
}

// The page as the tokenizer reads it: CR LF and lone CR as LF, as the input stream is read.
// Done here because the tokenizer loses a CR that ends a character reference ("&gt;\r").
fn input(html: &[u8]) -> ByteTendril {
    let mut out = ByteTendril::new();
    out.reserve(html.len() as u32);
    let mut rest = html;
    while let Some(cr) = rest.iter().position(|&b| b == b'\r') {
        out.push_slice(&rest[..cr]);
        out.push_slice(b"\n");
        let lf = rest.get(cr + 1) == Some(&b'\n');
        rest = &rest[cr + 1 + lf as usize..];
    }
    out.push_slice(rest);
    out
}

fn parse(html: &[u8]) -> Box<Flattened> {
    let opts = ParseOpts {
        tree_builder: TreeBuilderOpts { scripting_enabled: false, ..Default::default() },
        ..Default::default()
    };
    let tree = parse_document(FlatSink::new(), opts).from_utf8().one(input(html));
    Flattened::from_tree(tree)
}

/// Parses `length` bytes of UTF-8 at `html` (ill-formed sequences read as U+FFFD) into `out`.
/// Answers 0, or 1 when the parse failed: `out->error` then says why and holds no tree.
/// `out->owner` is to be released with gs_flat_tree_free either way.
///
/// # Safety
/// `html` points to `length` readable bytes (or is null with `length` 0), `out` to a tree.
#[no_mangle]
pub unsafe extern "C" fn gs_flat_tree_parse(
    html: *const u8,
    length: usize,
    out: *mut GsFlatTree,
) -> c_int {
    keep_panic_messages();
    let bytes: &[u8] = if length == 0 { &[] } else { std::slice::from_raw_parts(html, length) };
    let result = panic::catch_unwind(AssertUnwindSafe(|| {
        if u32::try_from(bytes.len()).is_err() {
            panic!("the text is larger than the tree builder reads");
        }
        parse(bytes)
    }));
    let (flat, code) = match result {
        Ok(flat) => (flat, 0),
        Err(_) => {
            (Flattened::empty(PANIC_MESSAGE.with(|m| std::mem::take(&mut *m.borrow_mut()))), 1)
        }
    };
    let out = &mut *out;
    out.nodes = flat.nodes.as_ptr();
    out.node_count = flat.nodes.len();
    out.attributes = flat.attributes.as_ptr();
    out.attribute_count = flat.attributes.len();
    out.names = flat.names.as_ptr();
    out.name_count = flat.names.len();
    out.error = flat.error.as_ptr();
    out.error_length = flat.error.len();
    out.owner = Box::into_raw(flat);
    code
}

/// Releases what gs_flat_tree_parse made; `owner` may be null.
///
/// # Safety
/// `owner` comes from gs_flat_tree_parse and is released once.
#[no_mangle]
pub unsafe extern "C" fn gs_flat_tree_free(owner: *mut Flattened) {
    if !owner.is_null() {
        // Dropping the tree is flat: nodes hold no nodes.
        let _ = panic::catch_unwind(AssertUnwindSafe(|| drop(Box::from_raw(owner))));
    }
}
