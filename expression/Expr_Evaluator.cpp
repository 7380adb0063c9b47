// Expression evaluator: tokenizer, recursive-descent parser, constant folding
// and tree evaluation.
#include "expression/Expr_Evaluator.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Functions of the operators and the built-in names.

double FnAdd(double a, double b) { return a + b; }
double FnSub(double a, double b) { return a - b; }
double FnMul(double a, double b) { return a * b; }
double FnDiv(double a, double b) { return a / b; }
double FnMod(double a, double b) { return std::fmod(a, b); }
double FnPow(double a, double b) { return std::pow(a, b); }
double FnNegate(double a) { return -a; }
double FnComma(double, double b) { return b; }

double FnAbs(double a) { return std::fabs(a); }
double FnAcos(double a) { return std::acos(a); }
double FnAsin(double a) { return std::asin(a); }
double FnAtan(double a) { return std::atan(a); }
double FnAtan2(double y, double x) { return std::atan2(y, x); }
double FnCeil(double a) { return std::ceil(a); }
double FnCos(double a) { return std::cos(a); }
double FnCosh(double a) { return std::cosh(a); }
double FnE() { return 2.718281828459045; }
double FnExp(double a) { return std::exp(a); }
double FnFloor(double a) { return std::floor(a); }
double FnLn(double a) { return std::log(a); }
double FnLog10(double a) { return std::log10(a); }
double FnPi() { return 3.141592653589793; }
double FnSin(double a) { return std::sin(a); }
double FnSinh(double a) { return std::sinh(a); }
double FnSqrt(double a) { return std::sqrt(a); }
double FnTan(double a) { return std::tan(a); }
double FnTanh(double a) { return std::tanh(a); }

// Factorial and combinatorics: arguments truncated toward zero to unsigned
// integers, products in unsigned 64-bit arithmetic. Every range test happens
// on the double, before any conversion, so a NaN, an infinity or a value
// beyond 32 bits is never converted.
constexpr double kIntegerLimit = 4294967295.0;
constexpr uint64_t kProductLimit = std::numeric_limits<uint64_t>::max();

// Factorial of an integer already in range; false when a product would pass
// 2^64 - 1.
[[nodiscard]] bool Factorial(uint64_t x, uint64_t* out) {
  uint64_t result = 1;
  for (uint64_t i = 2; i <= x; ++i) {
    if (result > kProductLimit / i) return false;
    result *= i;
  }
  *out = result;
  return true;
}

double FnFac(double x) {
  if (std::isnan(x) || x < 0) return kNaN;
  if (x > kIntegerLimit) return kInfinity;
  uint64_t result = 0;
  if (!Factorial(static_cast<uint64_t>(x), &result)) return kInfinity;
  return static_cast<double>(result);
}

// Combinations; returns NaN or +infinity as a double in *special when the
// result is not an integer in range, else stores it in *out.
[[nodiscard]] bool Combinations(double n, double r, uint64_t* out, double* special) {
  if (std::isnan(n) || std::isnan(r) || n < 0 || r < 0 || n < r) {
    *special = kNaN;
    return false;
  }
  if (n > kIntegerLimit || r > kIntegerLimit) {
    *special = kInfinity;
    return false;
  }
  const uint64_t un = static_cast<uint64_t>(n);
  uint64_t ur = static_cast<uint64_t>(r);
  if (ur > un / 2) ur = un - ur;
  uint64_t result = 1;
  for (uint64_t i = 1; i <= ur; ++i) {
    const uint64_t factor = un - ur + i;
    if (result > kProductLimit / factor) {
      *special = kInfinity;
      return false;
    }
    result = result * factor / i;
  }
  *out = result;
  return true;
}

double FnNcr(double n, double r) {
  uint64_t result = 0;
  double special = 0;
  if (!Combinations(n, r, &result, &special)) return special;
  return static_cast<double>(result);
}

double FnNpr(double n, double r) {
  uint64_t combinations = 0;
  double special = 0;
  if (!Combinations(n, r, &combinations, &special)) return special;
  // r is known to lie in 0 .. 4294967295 here.
  uint64_t factorial = 0;
  if (!Factorial(static_cast<uint64_t>(r), &factorial)) return kInfinity;
  if (factorial != 0 && combinations > kProductLimit / factorial) return kInfinity;
  return static_cast<double>(combinations * factorial);
}

// ---------------------------------------------------------------------------
// Built-in names, in alphabetical order for the binary search.

struct Builtin {
  std::string_view name;
  int arguments;
  double (*f0)();
  double (*f1)(double);
  double (*f2)(double, double);
};

constexpr Builtin kBuiltins[] = {
    {"abs", 1, nullptr, FnAbs, nullptr},      {"acos", 1, nullptr, FnAcos, nullptr},
    {"asin", 1, nullptr, FnAsin, nullptr},    {"atan", 1, nullptr, FnAtan, nullptr},
    {"atan2", 2, nullptr, nullptr, FnAtan2},  {"ceil", 1, nullptr, FnCeil, nullptr},
    {"cos", 1, nullptr, FnCos, nullptr},      {"cosh", 1, nullptr, FnCosh, nullptr},
    {"e", 0, FnE, nullptr, nullptr},          {"exp", 1, nullptr, FnExp, nullptr},
    {"fac", 1, nullptr, FnFac, nullptr},      {"floor", 1, nullptr, FnFloor, nullptr},
    {"ln", 1, nullptr, FnLn, nullptr},        {"log", 1, nullptr, FnLog10, nullptr},
    {"log10", 1, nullptr, FnLog10, nullptr},  {"ncr", 2, nullptr, nullptr, FnNcr},
    {"npr", 2, nullptr, nullptr, FnNpr},      {"pi", 0, FnPi, nullptr, nullptr},
    {"pow", 2, nullptr, nullptr, FnPow},      {"sin", 1, nullptr, FnSin, nullptr},
    {"sinh", 1, nullptr, FnSinh, nullptr},    {"sqrt", 1, nullptr, FnSqrt, nullptr},
    {"tan", 1, nullptr, FnTan, nullptr},      {"tanh", 1, nullptr, FnTanh, nullptr},
};

[[nodiscard]] constexpr bool BuiltinsSorted() {
  for (size_t i = 1; i < std::size(kBuiltins); ++i) {
    if (!(kBuiltins[i - 1].name < kBuiltins[i].name)) return false;
  }
  return true;
}
static_assert(std::size(kBuiltins) == 24, "24 built-in names");
static_assert(BuiltinsSorted(), "the built-in names must stay in strictly ascending order");

[[nodiscard]] constexpr bool BuiltinsConsistent() {
  for (const Builtin& b : kBuiltins) {
    const int given = (b.f0 ? 1 : 0) + (b.f1 ? 1 : 0) + (b.f2 ? 1 : 0);
    if (given != 1) return false;
    if ((b.arguments == 0 && !b.f0) || (b.arguments == 1 && !b.f1) || (b.arguments == 2 && !b.f2)) return false;
  }
  return true;
}
static_assert(BuiltinsConsistent(), "each built-in has the function of its argument count");

const Builtin* FindBuiltin(std::string_view name) {
  const Builtin* first = std::begin(kBuiltins);
  const Builtin* last = std::end(kBuiltins);
  const Builtin* found =
      std::lower_bound(first, last, name, [](const Builtin& b, std::string_view key) { return b.name < key; });
  if (found != last && found->name == name) return found;
  return nullptr;
}

Expr_Function BuiltinFunction(const Builtin& b) {
  switch (b.arguments) {
    case 0: return reinterpret_cast<Expr_Function>(b.f0);
    case 1: return reinterpret_cast<Expr_Function>(b.f1);
    default: return reinterpret_cast<Expr_Function>(b.f2);
  }
}

// ---------------------------------------------------------------------------
// Nodes.

[[nodiscard]] bool IsFunctionKind(int kind) {
  const int type = kind & EXPR_TYPE_MASK;
  return type >= EXPR_FUNCTION0 && type <= EXPR_CLOSURE0 + EXPR_MAX_ARGUMENTS;
}

[[nodiscard]] int ArgumentCountOfKind(int kind) { return IsFunctionKind(kind) ? (kind & 7) : 0; }

[[nodiscard]] bool IsClosureKind(int kind) { return (kind & EXPR_TYPE_MASK) >= EXPR_CLOSURE0 && IsFunctionKind(kind); }

// Slots after the node: the argument pointers, then the context.
void** Slots(const Expr_Node* node) {
  return reinterpret_cast<void**>(const_cast<Expr_Node*>(node) + 1);
}

Expr_Node* NewNode(int kind) {
  const size_t slots = static_cast<size_t>(ArgumentCountOfKind(kind)) + (IsClosureKind(kind) ? 1 : 0);
  auto* node = static_cast<Expr_Node*>(calloc(1, sizeof(Expr_Node) + slots * sizeof(void*)));
  if (node != nullptr) node->kind = kind;
  return node;
}

template <size_t... I>
double CallPlain(Expr_Function f, const double* a, std::index_sequence<I...>) {
  using Fn = double (*)(decltype((void)I, 0.0)...);
  return reinterpret_cast<Fn>(f)(a[I]...);
}

template <size_t... I>
double CallWithContext(Expr_Function f, const double* a, void* context, std::index_sequence<I...>) {
  using Fn = double (*)(decltype((void)I, 0.0)..., void*);
  return reinterpret_cast<Fn>(f)(a[I]..., context);
}

template <size_t N>
double Call(const Expr_Node* node, const double* a) {
  if (IsClosureKind(node->kind)) {
    return CallWithContext(node->function, a, Slots(node)[N], std::make_index_sequence<N>{});
  }
  return CallPlain(node->function, a, std::make_index_sequence<N>{});
}

double CallFunction(const Expr_Node* node, const double* a) {
  switch (ArgumentCountOfKind(node->kind)) {
    case 0: return Call<0>(node, a);
    case 1: return Call<1>(node, a);
    case 2: return Call<2>(node, a);
    case 3: return Call<3>(node, a);
    case 4: return Call<4>(node, a);
    case 5: return Call<5>(node, a);
    case 6: return Call<6>(node, a);
    default: return Call<7>(node, a);
  }
}

// ---------------------------------------------------------------------------
// Tokens and parser.

enum class Token { kEnd, kError, kNumber, kVariable, kFunction, kOperator, kOpen, kClose, kSeparator };

// A parsed sub-expression and the height of its tree (a leaf is 1).
struct Sub {
  Expr_Node* node;
  int height;
};

struct Parser {
  const char* start;
  const char* next;  // just after the current token
  Token type;
  char op;                  // kOperator: the character
  double value;             // kNumber
  const void* address;      // kVariable: the double; kFunction: the function
  int kind;                 // kFunction: the node kind
  void* context;            // kFunction: a bound function's context
  const Expr_Variable* variables;
  int variable_count;
  locale_t c_locale;
  int nesting;
};

[[nodiscard]] bool IsIdentifierChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

[[nodiscard]] bool BindingUsable(const Expr_Variable& v) {
  if (v.name == nullptr || v.address == nullptr) return false;
  if (v.kind == EXPR_VARIABLE) return true;
  const int kind = v.kind & ~EXPR_FLAG_PURE;
  return (v.kind & ~(EXPR_FLAG_PURE | EXPR_TYPE_MASK)) == 0 && IsFunctionKind(kind);
}

void LookUpIdentifier(Parser& p, std::string_view name) {
  for (int i = 0; i < p.variable_count; ++i) {
    const Expr_Variable& v = p.variables[i];
    if (v.name == nullptr || name != std::string_view(v.name)) continue;
    if (!BindingUsable(v)) {
      p.type = Token::kError;
      return;
    }
    if (v.kind == EXPR_VARIABLE) {
      p.type = Token::kVariable;
      p.address = v.address;
    } else {
      p.type = Token::kFunction;
      p.kind = v.kind;
      p.address = v.address;
      p.context = v.context;
    }
    return;
  }
  const Builtin* b = FindBuiltin(name);
  if (b == nullptr) {
    p.type = Token::kError;
    return;
  }
  p.type = Token::kFunction;
  p.kind = EXPR_FUNCTION0 + b->arguments + EXPR_FLAG_PURE;
  p.address = reinterpret_cast<const void*>(BuiltinFunction(*b));
  p.context = nullptr;
}

void NextToken(Parser& p) {
  const char* s = p.next;
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') ++s;
  const char c = *s;
  if (c == '\0') {
    p.next = s;
    p.type = Token::kEnd;
    return;
  }
  if ((c >= '0' && c <= '9') || c == '.') {
    char* end = nullptr;
    p.value = strtod_l(s, &end, p.c_locale);
    if (end == s) {
      // A lone '.' is no number.
      p.next = s + 1;
      p.type = Token::kError;
      return;
    }
    p.next = end;
    p.type = Token::kNumber;
    return;
  }
  if (c >= 'a' && c <= 'z') {
    const char* end = s + 1;
    while (IsIdentifierChar(*end)) ++end;
    p.next = end;
    LookUpIdentifier(p, std::string_view(s, static_cast<size_t>(end - s)));
    return;
  }
  p.next = s + 1;
  switch (c) {
    case '+': case '-': case '*': case '/': case '^': case '%':
      p.type = Token::kOperator;
      p.op = c;
      return;
    case '(': p.type = Token::kOpen; return;
    case ')': p.type = Token::kClose; return;
    case ',': p.type = Token::kSeparator; return;
    default: p.type = Token::kError; return;
  }
}

// Marks the current token as the one at which parsing stopped. The error token
// matches no rule, so every caller returns without reading further.
void Fail(Parser& p) { p.type = Token::kError; }

Sub ErrorNode(Parser& p) {
  Fail(p);
  Expr_Node* node = NewNode(EXPR_CONSTANT);
  if (node != nullptr) node->value = kNaN;
  return {node, 1};
}

Sub Leaf(Parser& p, Expr_Node* node) {
  if (node == nullptr) Fail(p);
  return {node, 1};
}

// Builds a function node over already parsed arguments; takes ownership of
// them. Refuses a tree taller than the limit.
Sub MakeFunction(Parser& p, int kind, const void* function, void* context, Sub* args, int count) {
  int height = 0;
  bool missing = false;
  for (int i = 0; i < count; ++i) {
    height = std::max(height, args[i].height);
    if (args[i].node == nullptr) missing = true;
  }
  ++height;
  Expr_Node* node = nullptr;
  if (!missing && height <= EXPR_MAX_HEIGHT) node = NewNode(kind);
  if (node == nullptr) {
    for (int i = 0; i < count; ++i) Expr_Free(args[i].node);
    Fail(p);
    return {nullptr, 1};
  }
  node->function = reinterpret_cast<Expr_Function>(const_cast<void*>(function));
  void** slots = Slots(node);
  for (int i = 0; i < count; ++i) slots[i] = args[i].node;
  if (IsClosureKind(kind)) slots[count] = context;
  return {node, height};
}

Sub MakeBinary(Parser& p, double (*fn)(double, double), Sub left, Sub right) {
  Sub args[2] = {left, right};
  return MakeFunction(p, EXPR_FUNCTION0 + 2 + EXPR_FLAG_PURE, reinterpret_cast<const void*>(fn), nullptr, args, 2);
}

Sub ParseList(Parser& p);
Sub ParseExpr(Parser& p);
Sub ParsePower(Parser& p);

// Counts one level of recursion; false (with the current token marked) past
// the limit.
[[nodiscard]] bool Enter(Parser& p) {
  if (p.nesting >= EXPR_MAX_NESTING) {
    Fail(p);
    return false;
  }
  ++p.nesting;
  return true;
}

Sub ParseFunction(Parser& p) {
  const int kind = p.kind;
  const void* function = p.address;
  void* context = p.context;
  const int arity = ArgumentCountOfKind(kind);

  if (arity == 0) {
    NextToken(p);
    if (p.type == Token::kOpen) {
      NextToken(p);
      if (p.type != Token::kClose) return ErrorNode(p);
      NextToken(p);
    }
    return MakeFunction(p, kind, function, context, nullptr, 0);
  }

  if (!Enter(p)) return ErrorNode(p);
  if (arity == 1) {
    NextToken(p);
    Sub arg = ParsePower(p);
    --p.nesting;
    return MakeFunction(p, kind, function, context, &arg, 1);
  }

  // Two or more arguments: '(', exactly that many exprs separated by ',',
  // ')'. The arguments go straight into the new node's slots, which keeps
  // this frame small for deeply nested calls.
  NextToken(p);
  Expr_Node* node = p.type == Token::kOpen ? NewNode(kind) : nullptr;
  int height = 0;
  int parsed = 0;
  bool ok = node != nullptr;
  while (ok && parsed < arity) {
    NextToken(p);
    const Sub arg = ParseExpr(p);
    Slots(node)[parsed++] = arg.node;
    height = std::max(height, arg.height);
    ok = arg.node != nullptr && (parsed == arity || p.type == Token::kSeparator);
  }
  --p.nesting;
  if (!ok || p.type != Token::kClose) {
    Expr_Free(node);
    return ErrorNode(p);
  }
  NextToken(p);
  if (++height > EXPR_MAX_HEIGHT) {
    Expr_Free(node);
    Fail(p);
    return {nullptr, 1};
  }
  node->function = reinterpret_cast<Expr_Function>(const_cast<void*>(function));
  if (IsClosureKind(kind)) Slots(node)[arity] = context;
  return {node, height};
}

Sub ParseBase(Parser& p) {
  switch (p.type) {
    case Token::kNumber: {
      Expr_Node* node = NewNode(EXPR_CONSTANT);
      if (node != nullptr) node->value = p.value;
      NextToken(p);
      return Leaf(p, node);
    }
    case Token::kVariable: {
      Expr_Node* node = NewNode(EXPR_VARIABLE);
      if (node != nullptr) node->bound = static_cast<const double*>(p.address);
      NextToken(p);
      return Leaf(p, node);
    }
    case Token::kFunction:
      return ParseFunction(p);
    case Token::kOpen: {
      if (!Enter(p)) return ErrorNode(p);
      NextToken(p);
      Sub inner = ParseList(p);
      --p.nesting;
      if (p.type != Token::kClose) {
        Expr_Free(inner.node);
        return ErrorNode(p);
      }
      NextToken(p);
      return inner;
    }
    default:
      return ErrorNode(p);
  }
}

[[nodiscard]] bool IsOperator(const Parser& p, char a, char b = '\0', char c = '\0') {
  return p.type == Token::kOperator && (p.op == a || (b != '\0' && p.op == b) || (c != '\0' && p.op == c));
}

// power: any number of leading signs, then a base; an odd number of '-'
// negates.
Sub ParsePower(Parser& p) {
  bool negate = false;
  while (IsOperator(p, '+', '-')) {
    if (p.op == '-') negate = !negate;
    NextToken(p);
  }
  Sub base = ParseBase(p);
  if (!negate) return base;
  Sub args[1] = {base};
  return MakeFunction(p, EXPR_FUNCTION0 + 1 + EXPR_FLAG_PURE, reinterpret_cast<const void*>(FnNegate), nullptr,
                      args, 1);
}

// The binary levels of the grammar, lowest first, all left-associative:
//   list:   expr { ',' expr }              (yields the right-most value)
//   expr:   term { ('+' | '-') term }
//   term:   factor { ('*' | '/' | '%') factor }
//   factor: power { '^' power }           (so 2^3^2 is (2^3)^2)
// They are parsed in one loop with one pending left operand per level:
// since every level is left-associative, a new operator first completes the
// pending operations of its own and higher levels, so at most four operations
// are ever pending. Tokens are read, and errors found, exactly as a descent
// through the four rules would read and find them; only parentheses and
// function arguments nest calls.
enum Level { kLevelList, kLevelExpr, kLevelTerm, kLevelFactor, kLevelCount };

// Level of the current token as a binary operator, or -1; the comma is an
// operator only where a list is parsed (not between function arguments).
[[nodiscard]] int BinaryLevel(const Parser& p, bool list) {
  if (p.type == Token::kSeparator) return list ? kLevelList : -1;
  if (p.type != Token::kOperator) return -1;
  switch (p.op) {
    case '+': case '-': return kLevelExpr;
    case '*': case '/': case '%': return kLevelTerm;
    default: return kLevelFactor;  // '^'
  }
}

double (*BinaryFunction(char op))(double, double) {
  switch (op) {
    case ',': return FnComma;
    case '+': return FnAdd;
    case '-': return FnSub;
    case '*': return FnMul;
    case '/': return FnDiv;
    case '%': return FnMod;
    default: return FnPow;
  }
}

Sub ParseBinary(Parser& p, bool list) {
  struct Pending {
    Sub left;
    char op;
    int level;
  };
  Pending pending[kLevelCount];
  int count = 0;
  Sub right = ParsePower(p);
  for (;;) {
    const int level = BinaryLevel(p, list);
    if (level < 0) break;
    while (count > 0 && pending[count - 1].level >= level) {
      --count;
      right = MakeBinary(p, BinaryFunction(pending[count].op), pending[count].left, right);
    }
    if (p.type == Token::kError) break;  // the tree grew too tall
    pending[count++] = {right, p.type == Token::kSeparator ? ',' : p.op, level};
    NextToken(p);
    right = ParsePower(p);
  }
  while (count > 0) {
    --count;
    right = MakeBinary(p, BinaryFunction(pending[count].op), pending[count].left, right);
  }
  return right;
}

Sub ParseList(Parser& p) { return ParseBinary(p, true); }
Sub ParseExpr(Parser& p) { return ParseBinary(p, false); }

// Replaces every pure function node whose arguments are all constants (or
// that has none) by a constant node, bottom-up.
void Fold(Expr_Node* node) {
  if (!IsFunctionKind(node->kind)) return;
  const int count = ArgumentCountOfKind(node->kind);
  void** slots = Slots(node);
  bool constant = (node->kind & EXPR_FLAG_PURE) != 0;
  for (int i = 0; i < count; ++i) {
    auto* child = static_cast<Expr_Node*>(slots[i]);
    Fold(child);
    if ((child->kind & EXPR_TYPE_MASK) != EXPR_CONSTANT) constant = false;
  }
  if (!constant) return;
  const double value = Expr_Evaluate(node);
  const int total = count + (IsClosureKind(node->kind) ? 1 : 0);
  for (int i = 0; i < count; ++i) Expr_Free(static_cast<Expr_Node*>(slots[i]));
  for (int i = 0; i < total; ++i) slots[i] = nullptr;
  node->kind = EXPR_CONSTANT;
  node->value = value;
}

}  // namespace

Expr_Node* Expr_Compile(const char* text, const Expr_Variable* variables, int variable_count, int* error) {
  if (error != nullptr) *error = 0;
  if (text == nullptr) {
    if (error != nullptr) *error = 1;
    return nullptr;
  }
  Parser p{};
  p.start = text;
  p.next = text;
  p.variables = variables;
  p.variable_count = variables != nullptr ? std::max(variable_count, 0) : 0;
  p.c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (p.c_locale == static_cast<locale_t>(0)) {
    if (error != nullptr) *error = 1;
    return nullptr;
  }

  NextToken(p);
  Sub root = ParseList(p);
  freelocale(p.c_locale);

  if (p.type != Token::kEnd || root.node == nullptr) {
    Expr_Free(root.node);
    if (error != nullptr) *error = std::max(1, static_cast<int>(std::min<std::ptrdiff_t>(p.next - p.start, INT32_MAX)));
    return nullptr;
  }
  Fold(root.node);
  return root.node;
}

double Expr_Evaluate(const Expr_Node* node) {
  if (node == nullptr) return kNaN;
  switch (node->kind & EXPR_TYPE_MASK) {
    case EXPR_VARIABLE: return *node->bound;
    case EXPR_CONSTANT: return node->value;
    default: break;
  }
  if (!IsFunctionKind(node->kind)) return kNaN;
  const int count = ArgumentCountOfKind(node->kind);
  double args[EXPR_MAX_ARGUMENTS] = {};
  void** slots = Slots(node);
  for (int i = 0; i < count; ++i) args[i] = Expr_Evaluate(static_cast<const Expr_Node*>(slots[i]));
  return CallFunction(node, args);
}

void Expr_Free(Expr_Node* node) {
  if (node == nullptr) return;
  const int count = ArgumentCountOfKind(node->kind);
  void** slots = Slots(node);
  for (int i = 0; i < count; ++i) Expr_Free(static_cast<Expr_Node*>(slots[i]));
  free(node);
}

int Expr_ArgumentCount(const Expr_Node* node) { return node != nullptr ? ArgumentCountOfKind(node->kind) : 0; }

Expr_Node* Expr_Argument(const Expr_Node* node, int i) {
  if (node == nullptr || i < 0 || i >= ArgumentCountOfKind(node->kind)) return nullptr;
  return static_cast<Expr_Node*>(Slots(node)[i]);
}

void* Expr_Context(const Expr_Node* node) {
  if (node == nullptr || !IsClosureKind(node->kind)) return nullptr;
  return Slots(node)[ArgumentCountOfKind(node->kind)];
}
