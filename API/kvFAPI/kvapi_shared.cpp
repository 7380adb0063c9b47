// The shared camera library holds the whole camera stack; its code comes
// from the stack's static libraries, linked in whole.
