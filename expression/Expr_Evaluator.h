// Expression evaluator: compiles an arithmetic expression text over a table of
// bound names into a tree once, then evaluates the tree in double precision as
// often as needed. Variables are read through their pointers at every
// evaluation, so changed inputs need no recompilation.
//
// A tree may be evaluated from one thread at a time; the module keeps no
// global state.
#pragma once

// Node kinds. Bits 0 to 4 say what the node is; bit 5 marks a pure function,
// whose result depends only on its arguments (such nodes are folded into
// constants when all their arguments are constants).
enum : int {
  EXPR_VARIABLE = 0,         // payload: address of the double
  EXPR_CONSTANT = 1,         // payload: the double
  EXPR_FUNCTION0 = 8,        // + n: a function of n arguments (n = 0 to 7)
  EXPR_CLOSURE0 = 16,        // + n: a function of n arguments that also receives a context
  EXPR_FLAG_PURE = 32,
  EXPR_TYPE_MASK = 0x1F,
  EXPR_MAX_ARGUMENTS = 7,
};

// A function of a function node, called through the signature its kind gives:
// double f(double a0, ..., double an-1) for EXPR_FUNCTION0 + n, and
// double f(double a0, ..., double an-1, void* context) for EXPR_CLOSURE0 + n.
typedef void (*Expr_Function)(void);

// One bound name of the table given to Expr_Compile. A variable has kind
// EXPR_VARIABLE, the address of its double and no context. An entry whose kind
// is a function kind binds that function (address: the function) with its
// context.
struct Expr_Variable {
  const char* name;
  const void* address;
  int kind;
  void* context;
};

// Tree node: the kind word and one payload, followed in the same allocation by
// the argument pointers in argument order and, for a context-receiving
// function, its context. Nodes are allocated zero-filled, one allocation per
// node, and owned by their parent; the root is owned by the caller.
struct Expr_Node {
  int kind;
  union {
    const double* bound;
    double value;
    Expr_Function function;
  };
};

// Compiles text. On success returns the tree and sets *error to 0; on failure
// returns nullptr and sets *error to the number of characters read up to and
// including the token at which parsing stopped (at least 1). error may be
// nullptr.
Expr_Node* Expr_Compile(const char* text, const Expr_Variable* variables, int variable_count, int* error);

// Evaluates a tree; a missing tree gives NaN. Never fails: invalid arithmetic
// gives NaN or an infinity.
double Expr_Evaluate(const Expr_Node* node);

// Frees a tree and all its nodes; a missing tree is ignored.
void Expr_Free(Expr_Node* node);

// Number of argument nodes of a node (0 for variables and constants).
[[nodiscard]] int Expr_ArgumentCount(const Expr_Node* node);
// Argument i of a function node.
Expr_Node* Expr_Argument(const Expr_Node* node, int i);
// Context of a context-receiving function node (nullptr for other kinds).
void* Expr_Context(const Expr_Node* node);

// Deepest nesting of parentheses, function arguments and one-argument
// function chains, and the greatest tree height, that Expr_Compile accepts;
// deeper texts are refused with the position of the token that passed it.
// Both lie far above what a 1023-character expression can reach.
constexpr int EXPR_MAX_NESTING = 2048;
constexpr int EXPR_MAX_HEIGHT = 2048;
