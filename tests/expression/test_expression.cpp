// Expression evaluator: values, error positions, bound names, folding and
// hostile texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "expression/Expr_Evaluator.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Owns a compiled tree.
class Tree {
 public:
  Tree(const std::string& text, const std::vector<Expr_Variable>& vars = {}) {
    root_ = Expr_Compile(text.c_str(), vars.empty() ? nullptr : vars.data(), static_cast<int>(vars.size()),
                         &error_);
  }
  ~Tree() { Expr_Free(root_); }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  Expr_Node* root() const { return root_; }
  int error() const { return error_; }
  double Value() const { return Expr_Evaluate(root_); }

 private:
  Expr_Node* root_ = nullptr;
  int error_ = -1;
};

// Same double, NaN equal to NaN and the sign of zero and infinity compared.
::testing::AssertionResult SameDouble(double expected, double actual) {
  if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
  if (expected == actual && std::signbit(expected) == std::signbit(actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hexfloat << "expected " << expected << ", got " << actual;
}

// A value the compiler cannot see through, so that expected values below call
// the run-time library as the evaluator does (and are not folded at compile
// time with a different rounding).
double AtRunTime(double x) {
  volatile double v = x;
  return v;
}

bool IsConstant(const Expr_Node* node) { return node != nullptr && (node->kind & EXPR_TYPE_MASK) == EXPR_CONSTANT; }

std::string Repeat(const std::string& piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// ---------------------------------------------------------------------------
// One table of texts: a value with t bound to 4.0 and again after t changed
// to 5.0 without recompiling, or the error position of a bad text (the
// characters read up to and including the token at which parsing stopped, at
// least 1).

struct Case {
  const char* text;
  int position;  // 0: the text compiles
  double at_t4;
  double at_t5;
};

constexpr Case V(const char* text, double value) { return {text, 0, value, value}; }
constexpr Case T(const char* text, double at_t4, double at_t5) { return {text, 0, at_t4, at_t5}; }
constexpr Case E(const char* text, int position) { return {text, position, 0, 0}; }

const Case kCases[] = {
    // Precedence, associativity and signs.
    V("1+2*3", 7),
    V("(1+2)*3", 9),
    V("2^3^2", 64),
    V("-2^2", 4),
    V("2^-1", 0.5),
    V("10%4", 2),
    V("7%-3", 1),
    V("-7%3", -1),
    V("8-3-2", 3),
    V("48/4/2", 6),
    V("2*3%4", 2),
    V("--3", 3),
    V("---3", -3),
    V("+-+3", -3),
    V("-(-(3))", 3),
    V(" 1 +\t2\r\n", 3),
    // The comma list.
    V("1,2", 2),
    V("(1,2)*3", 6),
    V("1+1,2+2,3+3", 6),
    // Numbers by the C-locale string-to-double.
    V(".5", 0.5),
    V("1e-3", 0.001),
    V("6.315268e+001", 63.15268),
    V("2.", 2),
    V("0x10", 16),
    V("1e999999", kInf),
    // Built-in names and their call forms.
    V("log(100)", 2),
    V("log10(1000)", 3),
    V("ln(1)", 0),
    V("pi", 3.141592653589793),
    V("pi()", 3.141592653589793),
    V("e", 2.718281828459045),
    V("e()", 2.718281828459045),
    V("2*pi", 2 * 3.141592653589793),
    V("sin 0", 0),
    V("cos 0", 1),
    V("abs -3", 3),
    V("sqrt 16", 4),
    V("exp 0", 1),
    V("ceil 1.2", 2),
    V("floor -1.2", -2),
    V("pow(2,10)", 1024),
    V("atan2(1,1)", 0.7853981633974483),
    V("atan2(-0.0,-1)", -3.141592653589793),
    V("atan2((1,2),2)", 0.7853981633974483),
    T("sin t^2", std::pow(std::sin(AtRunTime(4.0)), 2), std::pow(std::sin(AtRunTime(5.0)), 2)),
    T("sin -t", std::sin(AtRunTime(-4.0)), std::sin(AtRunTime(-5.0))),
    T("sin(t)*2", std::sin(AtRunTime(4.0)) * 2, std::sin(AtRunTime(5.0)) * 2),
    T("sin sin t", std::sin(std::sin(AtRunTime(4.0))), std::sin(std::sin(AtRunTime(5.0)))),
    T("-sin t^2", std::pow(-std::sin(AtRunTime(4.0)), 2), std::pow(-std::sin(AtRunTime(5.0)), 2)),
    T("2*t", 8, 10),
    T("t^t", 256, 3125),
    // Factorial and combinatorics.
    V("fac(0)", 1),
    V("fac(5)", 120),
    V("fac(20)", 2432902008176640000.0),
    V("fac(3.7)", 6),
    V("ncr(5,2)", 10),
    V("ncr(5,0)", 1),
    V("ncr(5,5)", 1),
    V("ncr(5.9,2.9)", 10),
    V("ncr(60,30)", 118264581564861424.0),
    V("npr(5,2)", 20),
    V("npr(5,0)", 1),
    V("npr(20,20)", 2432902008176640000.0),
    // Poles, overflows and domain errors follow IEEE double arithmetic.
    V("log(0)", -kInf),
    V("ln(0)", -kInf),
    V("1/0", kInf),
    V("-1/0", -kInf),
    V("0/0", kNaN),
    V("pow(0,-1)", kInf),
    V("sinh(-1000)", -kInf),
    V("pow(-10,401)", -kInf),
    V("sqrt(-1)", kNaN),
    V("asin 2", kNaN),
    V("5%0", kNaN),
    // The unsigned 64-bit rules of fac, ncr and npr.
    V("fac(21)", kInf),
    V("fac(-1)", kNaN),
    V("fac(-0.5)", kNaN),
    V("fac(4294967296)", kInf),
    V("fac(1e300)", kInf),
    V("fac(1/0)", kInf),
    V("fac(0/0)", kNaN),
    V("ncr(64,32)", kInf),  // an intermediate product passes 2^64 - 1 though C(64,32) fits
    V("ncr(5,7)", kNaN),
    V("ncr(-1,0)", kNaN),
    V("ncr(5,-1)", kNaN),
    V("ncr(0/0,1)", kNaN),
    V("ncr(5,0/0)", kNaN),
    V("ncr(1e20,3)", kInf),
    V("ncr(4294967296,0)", kInf),
    V("ncr(1/0,2)", kInf),
    V("npr(21,21)", kInf),
    V("npr(5,7)", kNaN),
    V("npr(5,-1)", kNaN),
    V("npr(1e20,3)", kInf),
    V("npr(0/0,0)", kNaN),
    V("acos 1", 0),
    V("atan 0", 0),
    V("cosh 0", 1),
    V("tan 0", 0),
    V("tanh 0", 0),
    // Bad texts.
    E("", 1),  // empty text: the end token at 0 reports 1
    E("   ", 3),  // only blanks: the end token after them
    E("2*Temp", 3),  // upper-case letters are no identifier characters
    E("T", 1),
    E("tE", 2),
    E("foo+1", 3),  // unknown name
    E("1+foo", 5),
    E("sinx", 4),  // a built-in name is matched whole
    E("(1+2", 4),  // missing ')'
    E("sin(1", 5),
    E("atan2(1,2", 9),
    E("atan2(1)", 8),  // too few arguments: stops at ')'
    E("atan2(1,2,3)", 10),  // too many: stops at the second ','
    E("atan2 1", 7),  // no '(' after a name of two arguments
    E("pow", 3),
    E("1 $ 2", 3),  // stray character
    E("1#", 2),
    E("1 2", 3),  // trailing token
    E("1)", 2),
    E("t(1)", 2),  // a variable takes no arguments
    E("pi(2)", 4),  // "()" only, after a name of no arguments
    E("e(", 2),
    E("()", 2),
    E("1+", 2),
    E("*1", 1),
    E("1,,2", 3),
    E(".", 1),
    E("2^", 2),
    E("sin", 3),
    E("-", 1),
    E("1+(2*(3-)", 9),
};

TEST(ExpressionTable, ValuesAndErrorPositions) {
  double t = 4.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    t = 4.0;
    Tree tree(c.text, vars);
    EXPECT_EQ(tree.error(), c.position);
    if (c.position != 0) {
      EXPECT_EQ(tree.root(), nullptr);
      continue;
    }
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_TRUE(SameDouble(c.at_t4, tree.Value()));
    t = 5.0;
    EXPECT_TRUE(SameDouble(c.at_t5, tree.Value()));
  }
}

TEST(ExpressionTable, MissingTreeGivesNaNAndFreeIgnoresIt) {
  EXPECT_TRUE(std::isnan(Expr_Evaluate(nullptr)));
  Expr_Free(nullptr);
}

TEST(ExpressionErrors, NullTextAndNullErrorPointer) {
  int error = 0;
  EXPECT_EQ(Expr_Compile(nullptr, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, 1);
  // The position is optional.
  EXPECT_EQ(Expr_Compile("1+", nullptr, 0, nullptr), nullptr);
  Expr_Node* root = Expr_Compile("1+2", nullptr, 0, nullptr);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Expr_Evaluate(root), 3.0);
  Expr_Free(root);
}

// ---------------------------------------------------------------------------
// Bound names.

TEST(ExpressionBindings, BoundNamesHideBuiltinsAndMatchWholeNamesInTableOrder) {
  double first = 0.25, second = 7.0, t1 = 3.0, t_1 = 5.0;
  const std::vector<Expr_Variable> vars = {
      {"sin", &first, EXPR_VARIABLE, nullptr},
      {"sin", &second, EXPR_VARIABLE, nullptr},  // later entry of the same name is never reached
      {"t1", &t1, EXPR_VARIABLE, nullptr},
      {"t_1", &t_1, EXPR_VARIABLE, nullptr},
  };
  {
    Tree tree("sin", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.Value(), 0.25);
  }
  {
    // The variable "sin" takes no argument.
    Tree tree("sin(2)", vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.error(), 4);
  }
  {
    Tree tree("t1*t_1+cos 0", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.Value(), 16.0);
  }
  {
    // "t" is a prefix of bound names but not bound itself.
    Tree tree("t+1", vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.error(), 1);
  }
}

TEST(ExpressionBindings, SixtyFourBindingsShadowingBuiltins) {
  const char* builtins[] = {"abs", "acos", "asin", "atan", "atan2", "ceil", "cos", "cosh",
                            "e",   "exp",  "fac",  "floor", "ln",   "log",  "log10", "ncr",
                            "npr", "pi",   "pow",  "sin",  "sinh", "sqrt", "tan",  "tanh"};
  std::vector<std::string> names(std::begin(builtins), std::end(builtins));
  while (names.size() < 64) names.push_back("v" + std::to_string(names.size()));
  std::vector<double> values(64);
  std::vector<Expr_Variable> vars;
  for (size_t i = 0; i < 64; ++i) {
    values[i] = static_cast<double>(i) + 0.5;
    vars.push_back({names[i].c_str(), &values[i], EXPR_VARIABLE, nullptr});
  }
  std::string sum;
  double expected = 0;
  for (size_t i = 0; i < 64; ++i) {
    SCOPED_TRACE(names[i]);
    Tree tree(names[i], vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.root()->kind, EXPR_VARIABLE);
    EXPECT_EQ(tree.Value(), values[i]);
    sum += (i ? "+" : "") + names[i];
    expected += values[i];
  }
  Tree tree(sum, vars);
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.Value(), expected);
  values[63] += 100;
  EXPECT_EQ(tree.Value(), expected + 100);
}

TEST(ExpressionBindings, UpperCaseBoundNameIsNeverReached) {
  double temp = 1.0;
  const std::vector<Expr_Variable> vars = {{"Temp", &temp, EXPR_VARIABLE, nullptr}};
  Tree tree("2*Temp", vars);
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_EQ(tree.error(), 3);
}

// Bound functions, as the binding table's kind allows.
int g_calls = 0;
double CountCalls() { return ++g_calls; }
double Twice(double a) { return 2 * a; }
double Scaled(double a, double b, void* context) { return (a + b) * *static_cast<double*>(context); }

Expr_Variable FunctionBinding(const char* name, Expr_Function fn, int kind, void* context = nullptr) {
  return {name, reinterpret_cast<const void*>(fn), kind, context};
}

TEST(ExpressionBindings, BoundFunctionsWithAndWithoutContext) {
  double factor = 10.0;
  const std::vector<Expr_Variable> vars = {
      FunctionBinding("count", reinterpret_cast<Expr_Function>(CountCalls), EXPR_FUNCTION0 + 0),
      FunctionBinding("twice", reinterpret_cast<Expr_Function>(Twice), EXPR_FUNCTION0 + 1 + EXPR_FLAG_PURE),
      FunctionBinding("scaled", reinterpret_cast<Expr_Function>(Scaled), EXPR_CLOSURE0 + 2, &factor),
  };
  g_calls = 0;
  {
    // Not pure: never folded, called at every evaluation, with or without "()".
    Tree tree("count()+count", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(g_calls, 0);
    EXPECT_EQ(tree.Value(), 3.0);  // 1 + 2
    EXPECT_EQ(tree.Value(), 7.0);  // 3 + 4
  }
  {
    Tree tree("scaled(1,2)", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.root()->kind, EXPR_CLOSURE0 + 2);
    EXPECT_EQ(Expr_Context(tree.root()), &factor);
    EXPECT_EQ(tree.Value(), 30.0);
    factor = 0.5;
    EXPECT_EQ(tree.Value(), 1.5);
  }
  {
    // Exact argument count for two and more.
    Tree tree("scaled(1)", vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.error(), 9);
  }
  {
    // Pure with a constant argument: folded at compile time.
    Tree tree("twice 4 + twice(0.5)", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_TRUE(IsConstant(tree.root()));
    EXPECT_EQ(tree.Value(), 9.0);
  }
}

TEST(ExpressionBindings, UnusableBindingsAreUnknownNames) {
  double v = 1.0;
  const std::vector<Expr_Variable> vars = {
      {"nul", nullptr, EXPR_VARIABLE, nullptr},
      {"odd", &v, EXPR_CONSTANT, nullptr},
      {nullptr, &v, EXPR_VARIABLE, nullptr},
      {"", &v, EXPR_VARIABLE, nullptr},
  };
  for (const char* text : {"nul", "odd"}) {
    SCOPED_TRACE(text);
    Tree tree(text, vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.error(), 3);
  }
  Tree tree("1+1", vars);
  ASSERT_NE(tree.root(), nullptr);
  EXPECT_EQ(tree.Value(), 2.0);
}

// ---------------------------------------------------------------------------
// Folding.

TEST(ExpressionFolding, ConstantsAndPureBuiltinsBecomeOneConstantNode) {
  for (const char* text : {"1+2*sin(pi/2)+fac(3)-ncr(5,2)", "e", "pi()", "-(2^3)%5", "(1,2)", "atan2(1,1)*4"}) {
    SCOPED_TRACE(text);
    Tree tree(text);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_TRUE(IsConstant(tree.root()));
    EXPECT_EQ(Expr_ArgumentCount(tree.root()), 0);
  }
  Tree tree("1+2*sin(pi/2)+fac(3)-ncr(5,2)");
  EXPECT_EQ(tree.root()->value, -1.0);
}

TEST(ExpressionFolding, VariablesStayAndTheirConstantNeighboursFold) {
  double t = 2.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}};
  Tree tree("t*(2*3)+sqrt(16)", vars);
  ASSERT_NE(tree.root(), nullptr);
  // (t * 6) + 4: the sum and the product stay, their constant arguments folded.
  Expr_Node* root = tree.root();
  ASSERT_EQ(Expr_ArgumentCount(root), 2);
  EXPECT_EQ(root->kind, EXPR_FUNCTION0 + 2 + EXPR_FLAG_PURE);
  Expr_Node* product = Expr_Argument(root, 0);
  ASSERT_EQ(Expr_ArgumentCount(product), 2);
  EXPECT_EQ(Expr_Argument(product, 0)->kind, EXPR_VARIABLE);
  EXPECT_EQ(Expr_Argument(product, 0)->bound, &t);
  ASSERT_TRUE(IsConstant(Expr_Argument(product, 1)));
  EXPECT_EQ(Expr_Argument(product, 1)->value, 6.0);
  ASSERT_TRUE(IsConstant(Expr_Argument(root, 1)));
  EXPECT_EQ(Expr_Argument(root, 1)->value, 4.0);
  EXPECT_EQ(tree.Value(), 16.0);
  t = 3.0;
  EXPECT_EQ(tree.Value(), 22.0);
}

// ---------------------------------------------------------------------------
// Depth: what a 1023-character text can reach compiles; hostile depths are
// refused with a position, never a crash.

TEST(ExpressionDepth, DeepestTextsOfTheCalibrationLimitCompile) {
  double t = 1.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}};
  struct Deep {
    std::string text;
    double value;
  };
  const std::vector<Deep> texts = {
      {Repeat("(", 511) + "t" + Repeat(")", 511), 1.0},
      {Repeat("-", 1022) + "t", 1.0},
      {Repeat("-", 1021) + "t", -1.0},
      {Repeat("sin ", 255) + "t", [&t] {
         double v = t;  // read at run time, so the compiler cannot fold the loop
         for (int i = 0; i < 255; ++i) v = std::sin(v);
         return v;
       }()},
      {Repeat("abs(", 204) + "t" + Repeat(")", 204), 1.0},
      {Repeat("t+", 511) + "t", 512.0},
      {Repeat("t^", 511) + "t", 1.0},
      {Repeat("pow(", 146) + "t" + Repeat(",t)", 146), 1.0},
  };
  for (const Deep& d : texts) {
    SCOPED_TRACE(d.text.substr(0, 16));
    ASSERT_LE(d.text.size(), 1023u);
    Tree tree(d.text, vars);
    ASSERT_NE(tree.root(), nullptr) << "error position " << tree.error();
    EXPECT_TRUE(SameDouble(d.value, tree.Value()));
  }
}

TEST(ExpressionDepth, LimitsAreExactAndReportThePosition) {
  double t = 1.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}};
  {
    Tree ok(Repeat("(", EXPR_MAX_NESTING) + "t" + Repeat(")", EXPR_MAX_NESTING), vars);
    EXPECT_NE(ok.root(), nullptr) << "error position " << ok.error();
    Tree deep(Repeat("(", EXPR_MAX_NESTING + 1) + "t" + Repeat(")", EXPR_MAX_NESTING + 1), vars);
    EXPECT_EQ(deep.root(), nullptr);
    EXPECT_EQ(deep.error(), EXPR_MAX_NESTING + 1);  // the '(' that passed the limit
  }
  {
    // A chain of n names is a tree of height n + 1.
    Tree ok(Repeat("sin ", EXPR_MAX_HEIGHT - 1) + "t", vars);
    EXPECT_NE(ok.root(), nullptr) << "error position " << ok.error();
    Tree deep(Repeat("sin ", EXPR_MAX_NESTING + 1) + "t", vars);
    EXPECT_EQ(deep.root(), nullptr);
    EXPECT_EQ(deep.error(), 4 * EXPR_MAX_NESTING + 3);  // the name that passed the limit
  }
  {
    // A chain of n terms is a tree of height n.
    Tree ok(Repeat("t+", EXPR_MAX_HEIGHT - 1) + "t", vars);
    ASSERT_NE(ok.root(), nullptr);
    EXPECT_EQ(ok.Value(), EXPR_MAX_HEIGHT);
    Tree tall(Repeat("t+", EXPR_MAX_HEIGHT) + "t", vars);
    EXPECT_EQ(tall.root(), nullptr);
    EXPECT_EQ(tall.error(), 2 * EXPR_MAX_HEIGHT + 1);  // the end, read after the last term
  }
}

TEST(ExpressionHostile, HugeTextsGiveATreeOrAPosition) {
  double t = 1.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}};
  const size_t n = 100000;
  const std::vector<std::string> refused = {
      Repeat("(", n) + "1" + Repeat(")", n),
      Repeat("sin ", n) + "t",
      Repeat("sin(", n) + "t" + Repeat(")", n),
      Repeat("t+", n - 1) + "t",
      Repeat("t*", n - 1) + "t",
      Repeat("t^", n - 1) + "t",
      Repeat("t,", n - 1) + "t",
      Repeat("-(", n) + "t" + Repeat(")", n),
      Repeat("atan2(", n) + "1" + Repeat(",1)", n),
      Repeat("-", n),
      Repeat("(", n),
      Repeat(")", n),
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text.substr(0, 12));
    Tree tree(text, vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_GE(tree.error(), 1);
    EXPECT_LE(tree.error(), static_cast<int>(text.size()));
  }

  {
    Tree tree(Repeat("-", n) + "t", vars);  // even: no negation at all
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.root()->kind, EXPR_VARIABLE);
    EXPECT_EQ(tree.Value(), 1.0);
  }
  {
    Tree tree(Repeat("-", n + 1) + "t", vars);
    ASSERT_NE(tree.root(), nullptr);
    EXPECT_EQ(tree.Value(), -1.0);
  }
  {
    // One-megabyte numbers.
    Tree big(Repeat("9", 1 << 20), vars);
    ASSERT_NE(big.root(), nullptr);
    EXPECT_EQ(big.Value(), kInf);
    Tree small("0." + Repeat("0", 1 << 20) + "1", vars);
    ASSERT_NE(small.root(), nullptr);
    EXPECT_EQ(small.Value(), 0.0);
    Tree exact(Repeat("0", 1 << 20) + "1.5e0", vars);
    ASSERT_NE(exact.root(), nullptr);
    EXPECT_EQ(exact.Value(), 1.5);
  }
  {
    // A long run of unknown names stops at the first.
    Tree tree(Repeat("zz", n), vars);
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.error(), static_cast<int>(2 * n));
    Tree sum("1+" + Repeat("q", 1000) + "+2", vars);
    EXPECT_EQ(sum.root(), nullptr);
    EXPECT_EQ(sum.error(), 1002);
  }
}

// Random byte strings and random token soups: each gives a tree (which
// evaluates and frees) or a position inside the text.
TEST(ExpressionHostile, RandomTextsGiveATreeOrAPositionInsideTheText) {
  double t = 0.5;
  double u = -3.0;
  const std::vector<Expr_Variable> vars = {{"t", &t, EXPR_VARIABLE, nullptr}, {"u", &u, EXPR_VARIABLE, nullptr}};
  std::mt19937 rng(20261212);
  const std::vector<std::string> tokens = {"t",   "u",    "1",   "2.5", "1e3", ".",    "+",   "-",   "*",
                                           "/",   "^",    "%",   "(",   ")",   ",",    " ",   "sin", "pi",
                                           "e",   "atan2", "fac", "ncr", "npr", "pow",  "()",  "T",   "$",
                                           "x",   "log",  "0x",  "e+",  "\t",  "\xff", "1e999999"};
  const std::vector<std::string> operands = {"t", "u", "1", "2.5", "pi", "(t)", "sin t", "-u", "atan2(t,u)",
                                             "fac(3)", "ncr(5,2)", "e()", "(1,t)", "--2", "sqrt 4"};
  const std::vector<std::string> operators = {"+", "-", "*", "/", "^", "%", ",", " + -"};
  int trees = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    const int length = static_cast<int>(rng() % 24);
    if (i % 2 == 0) {
      for (int k = 0; k < length; ++k) text += static_cast<char>(1 + rng() % 255);
    } else if (i % 4 == 1) {
      for (int k = 0; k < length; ++k) text += tokens[rng() % tokens.size()];
    } else {
      // Mostly well formed: operands and operators taking turns, with a
      // random token slipped in now and then.
      for (int k = 0; k < length; ++k) {
        if (rng() % 10 == 0) text += tokens[rng() % tokens.size()];
        text += (k % 2 == 0) ? operands[rng() % operands.size()] : operators[rng() % operators.size()];
      }
    }
    int error = -1;
    Expr_Node* root = Expr_Compile(text.c_str(), vars.data(), static_cast<int>(vars.size()), &error);
    if (root != nullptr) {
      ASSERT_EQ(error, 0) << text;
      (void)Expr_Evaluate(root);
      Expr_Free(root);
      ++trees;
    } else {
      ASSERT_GE(error, 1) << text;
      ASSERT_LE(error, std::max<int>(1, static_cast<int>(text.size()))) << text;
    }
  }
  // The token soups must reach the parser's deeper paths, not only fail early.
  EXPECT_GT(trees, 1000);
}

}  // namespace
