// Expression evaluator against an independent reference: a seeded generator
// writes random expressions in two spellings, the evaluator's and Python's,
// and python3's math module evaluates the second. Every finite reference
// value must match the evaluator's result bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "expression/Expr_Evaluator.h"
#include "tests/support/soak.h"
#include "tests/support/temp_dir.h"

namespace {

// One expression in both spellings.
struct Text {
  std::string ours;
  std::string python;
};

// The functions of one argument: our name and Python's spelling, a format
// with one "{}".
const struct {
  const char* ours;
  const char* python;
} kUnary[] = {
    {"abs", "abs({})"},     {"acos", "math.acos({})"},   {"asin", "math.asin({})"},
    {"atan", "math.atan({})"}, {"ceil", "(lambda v: math.copysign(float(math.ceil(v)), v))({})"}, {"cos", "math.cos({})"},
    {"cosh", "math.cosh({})"}, {"exp", "math.exp({})"},   {"floor", "(lambda v: math.copysign(float(math.floor(v)), v))({})"},
    {"ln", "math.log({})"}, {"log", "math.log10({})"},   {"log10", "math.log10({})"},
    {"sin", "math.sin({})"}, {"sinh", "math.sinh({})"},   {"sqrt", "math.sqrt({})"},
    {"tan", "math.tan({})"}, {"tanh", "math.tanh({})"},
};

// The kinds of text the generator writes, each named once.
std::vector<std::string> EveryKind() {
  std::vector<std::string> kinds = {"pi", "e()", "atan2", "pow()", "^", "%", "signs", "negated signs",
                                    "parenthesised", "comma", "fac", "ncr", "npr"};
  for (int form = 0; form < 5; ++form) kinds.push_back("number form " + std::to_string(form));
  for (const char* op : {"+", "-", "*", "/"}) kinds.push_back(std::string("chain ") + op);
  for (const auto& f : kUnary) {
    kinds.push_back(std::string(f.ours) + " spaced");
    kinds.push_back(std::string(f.ours) + "()");
  }
  return kinds;
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // A whole expression: a chain at the top. `kinds` receives the kinds of
  // text in it (see EveryKind).
  Text Expression(std::set<std::string>* kinds) {
    kinds_ = kinds;
    return Chain(3);
  }

 private:
  void Note(const std::string& kind) { kinds_->insert(kind); }

  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // A number written as a float (a point or an exponent), the same text for
  // both. No leading zeros, which Python refuses in some forms.
  std::string NumberText() {
    std::string digits = std::to_string(1 + Pick(Pick(4) == 0 ? 999 : 9));
    const int form = Pick(5);
    Note("number form " + std::to_string(form));
    switch (form) {
      case 0: return digits + "." + std::to_string(Pick(1000));
      case 1: return "." + std::to_string(1 + Pick(99999));
      case 2: return digits + ".";
      case 3: return digits + "e" + std::to_string(Pick(6) - 3);
      default: return std::to_string(Pick(10)) + "." + std::to_string(Pick(100)) + "e-" + std::to_string(Pick(4));
    }
  }

  // A literal argument of fac, npr or ncr: an integer in [0, max] plus an
  // optional fraction below one of the given size.
  std::string IntegerArgument(int value, int fraction) {
    return std::to_string(value) + "." + std::to_string(fraction);
  }

  // Literal arguments n >= r >= 0 with r <= n also as doubles.
  void CombinatoricArguments(int max_n, std::string* n_text, std::string* r_text) {
    const int n = Pick(max_n + 1);
    const int r = Pick(n + 1);
    const int n_fraction = Pick(10);
    const int r_fraction = r == n ? Pick(n_fraction + 1) : Pick(10);
    *n_text = IntegerArgument(n, n_fraction);
    *r_text = IntegerArgument(r, r_fraction);
  }

  // An operand that delimits itself: a number, a name of no arguments, a
  // function call or a parenthesised expression.
  Text Operand(int depth) {
    if (depth <= 0) {
      if (Pick(6) == 0) {
        const Text name = Pick(2) ? Text{"pi", "math.pi"} : Text{"e()", "math.e"};
        Note(name.ours);
        return name;
      }
      const std::string n = NumberText();
      return {n, n};
    }
    switch (Pick(11)) {
      case 0: {
        const std::string n = NumberText();
        return {n, n};
      }
      case 1: {
        Note("parenthesised");
        const Text inner = Chain(depth - 1);
        return {"(" + inner.ours + ")", "(" + inner.python + ")"};
      }
      case 2:
      case 3: {
        const auto& f = kUnary[Pick(static_cast<int>(std::size(kUnary)))];
        // "sin x": the name followed by a power; "sin(x)": the argument in
        // parentheses, itself a power.
        const bool spaced = Pick(3) == 0;
        Note(std::string(f.ours) + (spaced ? " spaced" : "()"));
        Text arg = spaced ? Operand(depth - 1) : Chain(depth - 1);
        if (std::string(f.ours) == "acos" || std::string(f.ours) == "asin") {
          // Keep most arguments of acos and asin inside their domain.
          arg = {"sin(" + arg.ours + ")", "math.sin(" + arg.python + ")"};
        }
        const std::string ours = spaced ? std::string(f.ours) + " " + arg.ours : std::string(f.ours) + "(" + arg.ours + ")";
        return {ours, Format(f.python, arg.python)};
      }
      case 4: {
        const Text a = Operand(depth - 1), b = Operand(depth - 1);
        Note("^");
        return {"(" + a.ours + "^" + b.ours + ")", "math.pow(" + a.python + ", " + b.python + ")"};
      }
      case 5: {
        const Text a = Operand(depth - 1), b = Operand(depth - 1);
        Note("%");
        return {"(" + a.ours + "%" + b.ours + ")", "math.fmod(" + a.python + ", " + b.python + ")"};
      }
      case 6: {
        const Text a = Chain(depth - 1), b = Chain(depth - 1);
        const bool atan2 = Pick(2) != 0;
        Note(atan2 ? "atan2" : "pow()");
        if (atan2) return {"atan2(" + a.ours + "," + b.ours + ")", "math.atan2(" + a.python + ", " + b.python + ")"};
        return {"pow(" + a.ours + ", " + b.ours + ")", "math.pow(" + a.python + ", " + b.python + ")"};
      }
      case 7: {
        // A run of signs; an odd number of '-' negates.
        const Text a = Operand(depth - 1);
        std::string signs;
        bool negate = false;
        const int count = 1 + Pick(4);
        for (int i = 0; i < count; ++i) {
          const bool minus = Pick(3) != 0;
          signs += minus ? '-' : '+';
          negate ^= minus;
        }
        Note(negate ? "negated signs" : "signs");
        return {"(" + signs + a.ours + ")", negate ? "(-(" + a.python + "))" : "(" + a.python + ")"};
      }
      case 8: {
        Note("comma");
        const Text a = Chain(depth - 1), b = Chain(depth - 1);
        return {"(" + a.ours + "," + b.ours + ")", "((" + a.python + "), (" + b.python + "))[1]"};
      }
      case 9: {
        Note("fac");
        const std::string x = IntegerArgument(Pick(21), Pick(10));
        return {"fac(" + x + ")", "float(math.factorial(int(" + x + ")))"};
      }
      default: {
        std::string n, r;
        if (Pick(2)) {
          Note("ncr");
          CombinatoricArguments(60, &n, &r);
          return {"ncr(" + n + "," + r + ")", "float(math.comb(int(" + n + "), int(" + r + ")))"};
        }
        Note("npr");
        CombinatoricArguments(20, &n, &r);
        return {"npr(" + n + "," + r + ")", "float(math.perm(int(" + n + "), int(" + r + ")))"};
      }
    }
  }

  // An unparenthesised chain of + - * /, the same text in both languages.
  Text Chain(int depth) {
    static const char kOps[] = {'+', '-', '*', '/'};
    Text out = Operand(depth);
    const int more = Pick(4);
    for (int i = 0; i < more; ++i) {
      const char op = kOps[Pick(4)];
      Note(std::string("chain ") + op);
      const Text next = Operand(depth);
      out.ours += op + next.ours;
      out.python += op + next.python;
    }
    return out;
  }

  static std::string Format(const char* pattern, const std::string& arg) {
    std::string out(pattern);
    out.replace(out.find("{}"), 2, arg);
    return out;
  }

  std::mt19937_64 rng_;
  std::set<std::string>* kinds_ = nullptr;
};

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(ExpressionReference, AgreesWithPythonMathOnFiniteResults) {
  const std::string python = KV_PYTHON3;
  if (python.empty()) GTEST_SKIP() << "python3 is not installed (scripts/deps.sh installs it)";

  // The short form's texts between them reach every kind of text in one
  // that is compared (checked below); KV_SOAK runs 4000 per round.
  const int kCount = static_cast<int>(kvtest::SoakCount(600, 4000));
  Generator generator(0x6b76414dULL);
  std::vector<Text> texts;
  std::vector<std::set<std::string>> kinds_of_text(static_cast<size_t>(kCount));
  texts.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    texts.push_back(generator.Expression(&kinds_of_text[static_cast<size_t>(i)]));
  }

  kvtest::TempDir dir("expr_reference");
  {
    std::ofstream out(dir.Path("in.txt"));
    for (const Text& t : texts) out << t.python << "\n";
    ASSERT_TRUE(out.good());
  }
  const std::string command = Quoted(python) + " " + Quoted(KV_EXPR_REFERENCE_SCRIPT) + " " +
                              Quoted(dir.Path("in.txt")) + " " + Quoted(dir.Path("out.txt"));
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  std::ifstream in(dir.Path("out.txt"));
  std::vector<std::string> results;
  for (std::string line; std::getline(in, line);) results.push_back(line);
  ASSERT_EQ(results.size(), texts.size());

  int compared = 0;
  std::set<std::string> kinds_compared;
  for (int i = 0; i < kCount; ++i) {
    const Text& t = texts[static_cast<size_t>(i)];
    const std::string& reference = results[static_cast<size_t>(i)];
    ASSERT_NE(reference.rfind("bad", 0), 0u) << "generator wrote a text Python cannot take: " << t.python << " ("
                                             << reference << ")";
    int error = -1;
    Expr_Node* root = Expr_Compile(t.ours.c_str(), nullptr, 0, &error);
    ASSERT_NE(root, nullptr) << t.ours << " fails at " << error;
    const double ours = Expr_Evaluate(root);
    Expr_Free(root);
    if (reference == "skip") continue;
    const double expected = std::strtod(reference.c_str(), nullptr);
    EXPECT_EQ(std::memcmp(&ours, &expected, sizeof(double)), 0)
        << t.ours << "\n  python: " << t.python << "\n  expected " << reference << " got " << std::hexfloat << ours;
    ++compared;
    kinds_compared.insert(kinds_of_text[static_cast<size_t>(i)].begin(),
                          kinds_of_text[static_cast<size_t>(i)].end());
  }
  for (const std::string& kind : EveryKind()) {
    EXPECT_EQ(kinds_compared.count(kind), 1u) << "no compared text holds " << kind;
  }
  // Most texts have finite values; a reference that skips nearly all of them
  // proves nothing.
  EXPECT_GT(compared, kCount / 2);
  RecordProperty("compared", compared);
  std::printf("compared %d of %d texts with the reference\n", compared, kCount);
}

}  // namespace
