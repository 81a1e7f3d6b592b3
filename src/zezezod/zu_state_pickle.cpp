/*
 * Decodes a pickled state dictionary with a small stack machine and flattens the result into
 * PickledItem records. unpickleStateDict sets up an Unpickler, whose run() executes one opcode
 * after another until '.', and takes the value then on top as the root dictionary. The stack, the
 * memo and the containers share values by plain pointer, so the results are copied out while the
 * Unpickler still exists. A tensor comes out as a description (storage key, offset, size, stride);
 * no weight bytes are read here. Malformed or unsupported input ends in a std::runtime_error.
 */
#include "zezezod/zu_state_pickle.h"

#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace zu::tessera {

namespace {

// One struct serves for every kind of value, and kind tells which fields are meaningful. A
// kStorage value reuses s for its key and i for the integer taken from its persistent id.
struct PVal {
  enum Kind { kNone, kBool, kInt, kString, kTuple, kDict, kGlobal, kStorage, kTensor, kMark };
  Kind kind = kNone;
  bool b = false;
  int64_t i = 0;
  std::string s;                              // string, global "module name", storage key
  std::vector<PVal*> items;                   // tuple
  std::vector<std::pair<PVal*, PVal*>> dict;  // ordered pairs
  PickledTensor tensor;
};

[[noreturn]] void fail(const std::string& msg) { throw std::runtime_error(msg); }

class Unpickler {
 public:
  Unpickler(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  // The returned pointer refers into arena_, so it is valid only as long as this object. Input
  // without a '.' cannot loop forever, because byte() throws at the end of the data.
  PVal* run() {
    for (;;) {
      const uint8_t op = byte();
      switch (op) {
        case 0x80: byte(); break;  // PROTO
        // A mark is kept as a stack depth, not as a value on the stack. With three values pushed
        // the mark is 3, and popToMark() later takes the values from index 3 up.
        case '(': marks_.push_back(stack_.size()); break;
        case ')': push(make(PVal::kTuple)); break;
        case 't': {
          PVal* t = make(PVal::kTuple);
          t->items = popToMark();
          push(t);
          break;
        }
        case 0x85:
        case 0x86:
        case 0x87: {
          // The opcode encodes the tuple length: 0x85 gives 1, 0x86 gives 2 and 0x87 gives 3.
          const size_t n = op - 0x84;
          need(n);
          PVal* t = make(PVal::kTuple);
          t->items.assign(stack_.end() - static_cast<ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          push(t);
          break;
        }
        case '}': push(make(PVal::kDict)); break;
        case 's': {
          // Three values are needed though two are popped: the dictionary below the pair has to
          // lie above the newest mark too. The value was pushed last, so it comes off before its
          // key.
          need(3);
          PVal* v = pop();
          PVal* k = pop();
          dictOnTop()->dict.emplace_back(k, v);
          break;
        }
        case 'u': {
          // The pairs must come off first, since the dictionary lies just below the mark. Values
          // k1, v1, k2, v2 become two pairs in that order; a repeated key is appended, not
          // replaced.
          std::vector<PVal*> kv = popToMark();
          if (kv.size() % 2) fail("teeth: malformed pickle (odd SETITEMS)");
          PVal* d = dictOnTop();
          for (size_t j = 0; j < kv.size(); j += 2) d->dict.emplace_back(kv[j], kv[j + 1]);
          break;
        }
        case 'N': push(make(PVal::kNone)); break;
        case 0x88:
        case 0x89: {
          PVal* v = make(PVal::kBool);
          v->b = op == 0x88;
          push(v);
          break;
        }
        // The cast to int32_t restores the sign, so bytes FF FF FF FF read as -1. The one-byte and
        // two-byte forms below stay unsigned.
        case 'J': pushInt(static_cast<int32_t>(le(4))); break;
        case 'K': pushInt(static_cast<int64_t>(le(1))); break;
        case 'M': pushInt(static_cast<int64_t>(le(2))); break;
        case 'X': {
          const uint64_t n = le(4);
          // The length is compared with the bytes left instead of being added to p_, so a huge n
          // cannot move the pointer past the end before the check.
          if (static_cast<uint64_t>(end_ - p_) < n) fail("teeth: pickle truncated");
          PVal* v = make(PVal::kString);
          v->s.assign(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
          p_ += n;
          push(v);
          break;
        }
        case 'c': {
          PVal* g = make(PVal::kGlobal);
          // Two newline-terminated lines are joined by one space, giving "collections
          // OrderedDict", the form that reduce() compares with.
          g->s = line();
          g->s += " ";
          g->s += line();
          push(g);
          break;
        }
        case 'R': {
          need(2);
          PVal* args = pop();
          PVal* fn = pop();
          push(reduce(fn, args));
          break;
        }
        case 'b': {
          // The object under the state stays on the stack and remains the result; need(2) makes
          // sure that it is there.
          need(2);
          pop();  // state: an ordered dictionary's attributes take no part in the weights
          break;
        }
        case 'Q': {
          need(1);
          push(persistent(pop()));
          break;
        }
        case 'q': memoPut(le(1)); break;
        case 'r': memoPut(le(4)); break;
        case 'h': memoGet(le(1), "teeth: pickle BINGET out of range"); break;
        case 'j': memoGet(le(4), "teeth: pickle LONG_BINGET out of range"); break;
        case '.': {
          need(1);
          return pop();
        }
        default: {
          static const char* hex = "0123456789abcdef";
          std::string code = {hex[op >> 4], hex[op & 15]};
          fail("teeth: unsupported pickle opcode 0x" + code + " in head .pt");
        }
      }
    }
  }

 private:
  // Values are held through unique_ptr, so their addresses stay the same when arena_ grows and the
  // plain pointers elsewhere remain valid.
  PVal* make(PVal::Kind k) {
    arena_.push_back(std::make_unique<PVal>());
    arena_.back()->kind = k;
    return arena_.back().get();
  }
  void push(PVal* v) { stack_.push_back(v); }
  void pushInt(int64_t x) {
    PVal* v = make(PVal::kInt);
    v->i = x;
    push(v);
  }
  // At least n values above the newest mark.
  void need(size_t n) {
    // Values below the newest mark belong to an outer construct and do not count. With five values
    // and a mark at 4, need(2) fails because 5 < 4 + 2.
    const size_t floor = marks_.empty() ? 0 : marks_.back();
    if (stack_.size() < floor + n) fail("teeth: malformed pickle (stack underflow)");
  }
  // Has no check of its own: callers run need() first, as back() on an empty vector is undefined.
  PVal* pop() {
    PVal* v = stack_.back();
    stack_.pop_back();
    return v;
  }
  std::vector<PVal*> popToMark() {
    if (marks_.empty()) fail("teeth: malformed pickle (no MARK)");
    const size_t m = marks_.back();
    marks_.pop_back();
    // The range is valid because need() keeps pops from going below the newest mark, so m is at
    // most the stack size.
    std::vector<PVal*> out(stack_.begin() + static_cast<ptrdiff_t>(m), stack_.end());
    stack_.resize(m);
    return out;
  }
  PVal* dictOnTop() {
    need(1);
    PVal* d = stack_.back();
    if (d->kind != PVal::kDict) fail("teeth: malformed pickle (SETITEM on a non-dictionary)");
    return d;
  }
  uint8_t byte() {
    if (p_ >= end_) fail("teeth: pickle truncated");
    return *p_++;
  }
  // Reads n bytes with the lowest first: 34 12 gives 0x1234. The shift limits n to 8.
  uint64_t le(int n) {
    if (end_ - p_ < n) fail("teeth: pickle truncated");
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= static_cast<uint64_t>(p_[k]) << (8 * k);
    p_ += n;
    return v;
  }
  // The newline is consumed but left out of the result.
  std::string line() {
    const uint8_t* q = p_;
    while (q < end_ && *q != '\n') ++q;
    if (q >= end_) fail("teeth: pickle truncated");
    std::string s(reinterpret_cast<const char*>(p_), static_cast<size_t>(q - p_));
    p_ = q + 1;
    return s;
  }
  // Stores the pointer and leaves the value on the stack. A dictionary memoized while empty is
  // therefore seen with its later items when it is fetched; reusing an index replaces the earlier
  // entry.
  void memoPut(uint64_t idx) {
    need(1);
    memo_[idx] = stack_.back();
  }
  void memoGet(uint64_t idx, const char* msg) {
    auto it = memo_.find(idx);
    if (it == memo_.end()) fail(msg);
    push(it->second);
  }

  static bool isInt(const PVal* v) { return v->kind == PVal::kInt; }
  // An empty tuple succeeds with an empty out. On failure out may hold the integers before the
  // first bad element, so it must not be used then.
  static bool intTuple(const PVal* v, std::vector<int64_t>* out) {
    if (v->kind != PVal::kTuple) return false;
    out->clear();
    for (const PVal* e : v->items) {
      if (!isInt(e)) return false;
      out->push_back(e->i);
    }
    return true;
  }

  // Compares the callable's name with the two modelled ones and builds the matching value
  // directly; nothing is imported or executed. A callable that is not a global fails under a
  // placeholder name.
  PVal* reduce(PVal* fn, PVal* args) {
    const std::string name = fn->kind == PVal::kGlobal ? fn->s : std::string("a non-global");
    if (name == "collections OrderedDict") return make(PVal::kDict);
    if (name == "torch._utils _rebuild_tensor_v2") {
      // The storage has to be a value that persistent() already accepted. Arguments after the
      // first four are not read.
      if (args->kind != PVal::kTuple || args->items.size() < 4 || args->items[0]->kind != PVal::kStorage ||
          !isInt(args->items[1]))
        fail("teeth: malformed _rebuild_tensor_v2");
      PVal* t = make(PVal::kTensor);
      t->tensor.storageKey = args->items[0]->s;
      t->tensor.storageOffset = args->items[1]->i;
      if (!intTuple(args->items[2], &t->tensor.size) || !intTuple(args->items[3], &t->tensor.stride))
        fail("teeth: malformed _rebuild_tensor_v2");
      return t;
    }
    fail("teeth: head .pt calls " + name + " — this reader refuses code it does not model");
  }

  // Accepts a tuple of at least five items: "storage", the class global, a string key, an item
  // that is not looked at, and an integer. The key and the integer are kept in a kStorage value.
  PVal* persistent(PVal* pid) {
    if (pid->kind != PVal::kTuple || pid->items.empty() || pid->items[0]->kind != PVal::kString ||
        pid->items[0]->s != "storage")
      fail("teeth: unexpected persistent id in head .pt");
    if (pid->items.size() < 5) fail("teeth: unexpected persistent id in head .pt");
    const PVal* cls = pid->items[1];
    const std::string clsName = cls->kind == PVal::kGlobal ? cls->s : std::string("not a global");
    if (clsName != "torch FloatStorage")
      fail("teeth: head .pt storage is " + clsName + ", not torch FloatStorage — refusing to reinterpret it");
    if (pid->items[2]->kind != PVal::kString || !isInt(pid->items[4]))
      fail("teeth: unexpected persistent id in head .pt");
    PVal* s = make(PVal::kStorage);
    s->s = pid->items[2]->s;
    s->i = pid->items[4]->i;
    return s;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  std::vector<PVal*> stack_;
  // Depths of stack_ at each open '(', newest last.
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, PVal*> memo_;
  std::vector<std::unique_ptr<PVal>> arena_;  // owns every value; containers hold plain pointers
};

}  // namespace

std::vector<PickledItem> unpickleStateDict(const uint8_t* data, size_t size) {
  Unpickler u(data, size);
  const PVal* root = u.run();
  if (root->kind != PVal::kDict || root->dict.empty()) fail("teeth: head .pt state_dict is empty");
  std::vector<PickledItem> items;
  // Entries with a non-string key or a non-tensor value are kept with their flag false, so the
  // caller sees them and can decide.
  for (const auto& kv : root->dict) {
    PickledItem it;
    it.keyIsString = kv.first->kind == PVal::kString;
    if (it.keyIsString) it.key = kv.first->s;
    it.isTensor = kv.second->kind == PVal::kTensor;
    if (it.isTensor) it.tensor = kv.second->tensor;
    items.push_back(std::move(it));
  }
  return items;
}

}  // namespace zu::tessera
