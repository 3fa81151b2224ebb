// libFuzzer target: the definition store (read/definitions.h) against the
// plain rule it speeds up.  The model keeps every entry's text in a list
// and answers a lookup by walking it from the first entry to the first
// whose name matches; a barren mark holds until the next entry is added.
//
// The input is a program of operations, one byte choosing each:
//   add      a name (1 to 7 bytes from a small alphabet, so names collide,
//            or now and then up to 130 bytes, past MAX_NAME_LENGTH) and a
//            value of up to 15 bytes, blanks among them
//   look up  a word of the same kinds, or any bytes
//   mark     an entry barren
// After every operation the answer to the looked-up word, its value and its
// second word, and the barren state of every entry must match the model's;
// at the end every name of the model is looked up again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/kernel.h"
#include "kernel/kernel_testing.h"
#include "read/definitions.h"
#include "read/statement.h"

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A name as the analysis makes them: no blank, no zero byte.
std::string takeName(Input& in) {
  const uint8_t shape = in.next();
  const size_t length = shape & 0x80 ? 90 + shape % 41 : 1 + shape % 7;
  std::string name;
  for (size_t i = 0; i < length && !in.done(); ++i) {
    const uint8_t b = in.next();
    name += shape & 0x40 ? static_cast<char>(b == ' ' || b == 0 ? 'x' : b)
                         : "abc"[b % 3];
  }
  return name;
}

std::string takeValue(Input& in) {
  const size_t length = in.next() % 16;
  std::string value;
  for (size_t i = 0; i < length && !in.done(); ++i) {
    const uint8_t b = in.next();
    value += b % 4 == 0 || b == 0 ? ' ' : "a1b2"[b % 4];
  }
  return value;
}

struct Model {
  std::vector<std::string> text;  // each entry's text, as the store keeps it
  std::vector<bool> barren;

  static std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find(' '));
  }
  int32_t find(const std::string& word) const {
    if (word.empty() || word.size() > MAX_NAME_LENGTH) return -1;
    for (size_t i = 0; i < text.size(); ++i)
      if (nameOf(text[i]) == word) return static_cast<int32_t>(i);
    return -1;
  }
  std::string value(int32_t e) const {
    const std::string& entry = text[static_cast<size_t>(e)];
    const size_t blank = entry.find(' ');
    return blank == std::string::npos ? std::string() : entry.substr(blank + 1);
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void compareLookup(const DefinitionStore& defs, const Model& model,
                   const std::string& word) {
  const int32_t found = findDefinition(defs, word.data(), word.size());
  check(found == model.find(word));
  if (found < 0) return;
  check(definitionValue(defs, found) == model.value(found));
  char got[WORD_BUFFER_SIZE];
  char want[WORD_BUFFER_SIZE];
  const std::string& entry = model.text[static_cast<size_t>(found)];
  const int32_t r = definitionSecondWord(defs, found, got);
  check(r == pickWord(entry.c_str(), want, 2));
  if (r == 1) check(std::strcmp(got, want) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t blocksBefore = krnLiveBlocks();
  {
    DefinitionStore defs;
    Model model;
    Input in(data, size);
    while (!in.done()) {
      const uint8_t op = in.next();
      switch (op % 4) {
        case 0:
        case 1: {  // add; on most inputs several hundred, to fill the store
          const std::string name = takeName(in);
          const std::string value = takeValue(in);
          const int32_t repeat = op & 0x80 ? 1 + op % 64 : 1;
          for (int32_t k = 0; k < repeat; ++k) {
            check(addDefinition(&defs, name, value) == RC_SUCCESS);
            if (model.text.size() < MAX_DEFINITIONS) {
              model.text.push_back(value.empty() ? name : name + ' ' + value);
              model.barren.assign(model.text.size(), false);
            }
          }
          break;
        }
        case 2: {  // look up a name-like word, or any bytes
          std::string word;
          if (op & 0x80) {
            const size_t length = in.next() % 128;
            for (size_t i = 0; i < length && !in.done(); ++i)
              word += static_cast<char>(in.next());
          } else {
            word = takeName(in);
          }
          compareLookup(defs, model, word);
          break;
        }
        case 3: {  // mark an entry barren
          if (model.text.empty()) break;
          const auto e = static_cast<int32_t>(in.next() % model.text.size());
          markBarren(&defs, e);
          model.barren[static_cast<size_t>(e)] = true;
          break;
        }
      }
      for (size_t e = 0; e < model.text.size(); ++e)
        check(isBarren(defs, static_cast<int32_t>(e)) == model.barren[e]);
    }
    for (const std::string& entry : model.text)
      compareLookup(defs, model, Model::nameOf(entry));
  }
  check(krnLiveBlocks() == blocksBefore);
  return 0;
}
