// A failure armed for one access of a register or request of a kit model:
// the access after `skip` more accepted ones of it fails once.
#pragma once

#include <map>
#include <type_traits>

namespace fakehw {

// Whether the access of `key` fails now, by the accepted accesses `left`
// holds for it before one fails: a key not armed never fails; an armed one
// counts an accepted access down, or fails (and is disarmed) once its count
// is used up.
template <typename Key, typename Count>
bool TakeArmedFailure(std::map<Key, Count>* left, std::type_identity_t<Key> key) {
  const auto it = left->find(key);
  if (it == left->end()) return false;
  if (it->second > 0) {
    --it->second;
    return false;
  }
  left->erase(it);
  return true;
}

}  // namespace fakehw
