// boost-object: Boost.Serialization's binary archives over the graph of
// stm_bench's Objects/* cases, at the same sizes.
//
// Node i holds the int i, the label "n" followed by i in seven digits, and a
// pointer to a random earlier node (node 0: none), drawn as stm_bench draws it
// (std::mt19937 seeded 1000003, the next index being the draw modulo i). A
// root holds every node in order and is saved as one object, the nodes through
// tracked pointers, so that each is written once and referred to after. A
// write saves into a byte vector that keeps its capacity; a read loads from
// the encoded bytes and makes every node anew; the graph read back is checked
// once per size, and freeing it is not timed. Figures are nanoseconds per
// object (the nodes and the root), the median of repeated timed runs after a
// warm-up, and bytes per object; then the growth of the cost per object from
// the smallest size to the largest. PEERS_WARMUP, PEERS_SECONDS and PEERS_REPS
// set the warm-up, the time of one repetition and their number.
#include <algorithm>
#include <boost/archive/binary_iarchive.hpp>
#include <boost/archive/binary_oarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace {

struct Node {
  int value = 0;
  std::string label;
  Node* next = nullptr;

  template <class Archive>
  void serialize(Archive& archive, unsigned /*version*/) {
    archive& value& label& next;
  }
};

// Owns its nodes: the graph made here, or the one a read made.
struct Root {
  std::vector<Node*> nodes;

  Root() = default;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root() { clear(); }
  void clear() {
    for (Node* node : nodes) delete node;
    nodes.clear();
  }

  template <class Archive>
  void serialize(Archive& archive, unsigned /*version*/) {
    archive& nodes;
  }
};

// Appends every byte written to a vector that the caller empties and reuses.
class VectorSink : public std::streambuf {
 public:
  explicit VectorSink(std::vector<char>& bytes) : bytes_(bytes) {}

 protected:
  std::streamsize xsputn(const char* from, std::streamsize n) override {
    bytes_.insert(bytes_.end(), from, from + n);
    return n;
  }
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) bytes_.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  std::vector<char>& bytes_;
};

// Reads the bytes of a vector from the start.
class VectorSource : public std::streambuf {
 public:
  explicit VectorSource(std::vector<char>& bytes) { setg(bytes.data(), bytes.data(), bytes.data() + bytes.size()); }
};

double setting(const char* name, double otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtod(text, nullptr);
}

const double kWarmupSeconds = setting("PEERS_WARMUP", 1.0);
const double kRepSeconds = setting("PEERS_SECONDS", 0.3);
const int kReps = std::max(1, static_cast<int>(setting("PEERS_REPS", 5)));

using Clock = std::chrono::steady_clock;

// Calls `job` until `seconds` have passed (at least once); returns the
// nanoseconds per call. `untimed` runs after each call, off the clock.
template <class Job, class Untimed>
double nanosPerCall(double seconds, Job&& job, Untimed&& untimed) {
  double timed = 0;
  long calls = 0;
  do {
    const Clock::time_point start = Clock::now();
    job();
    timed += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ++calls;
    untimed();
  } while (timed < seconds * 1e9);
  return timed / static_cast<double>(calls);
}

// The median over the repetitions of the nanoseconds per object.
template <class Job, class Untimed>
double nanosPerObject(double objects, Job&& job, Untimed&& untimed) {
  nanosPerCall(kWarmupSeconds, job, untimed);
  std::vector<double> perObject;
  for (int r = 0; r < kReps; ++r) perObject.push_back(nanosPerCall(kRepSeconds, job, untimed) / objects);
  std::sort(perObject.begin(), perObject.end());
  const size_t n = perObject.size();
  return n % 2 == 1 ? perObject[n / 2] : (perObject[n / 2 - 1] + perObject[n / 2]) / 2;
}

// One line: the case, the figure to three significant digits (no exponent),
// its unit, and the stm_bench case (or counter) it lines up with.
void report(const std::string& kase, double value, const char* unit, const std::string& compare) {
  const int decimals = value > 0 ? std::max(0, 2 - static_cast<int>(std::floor(std::log10(value)))) : 0;
  std::printf("peer=boost-object case=%s value=%.*f unit=%s compare=%s\n", kase.c_str(), decimals, value, unit,
              compare.c_str());
}

std::string labelOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "n%07d", i);
  return text;
}

void makeGraph(int count, Root& root, std::vector<int>& next) {
  std::mt19937 random(1000003);
  for (int i = 0; i < count; ++i) {
    auto node = std::make_unique<Node>();
    node->value = i;
    node->label = labelOf(i);
    next.push_back(i == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(i)));
    node->next = next.back() < 0 ? nullptr : root.nodes[static_cast<size_t>(next.back())];
    root.nodes.push_back(node.release());
  }
}

bool sameGraph(const Root& read, const std::vector<int>& next) {
  if (read.nodes.size() != next.size()) return false;
  for (size_t i = 0; i < next.size(); ++i) {
    const Node* node = read.nodes[i];
    if (node->value != static_cast<int>(i) || node->label != labelOf(static_cast<int>(i))) return false;
    if (next[i] < 0 ? node->next != nullptr : node->next != read.nodes[static_cast<size_t>(next[i])]) return false;
  }
  return true;
}

}  // namespace

int main() {
  const int sizes[] = {1000, 100000, 1000000};
  std::vector<double> writeCost, readCost;
  for (int count : sizes) {
    Root root;
    std::vector<int> next;
    makeGraph(count, root, next);
    const double objects = count + 1;
    std::vector<char> bytes;
    writeCost.push_back(nanosPerObject(
        objects,
        [&] {
          bytes.clear();
          VectorSink sink(bytes);
          boost::archive::binary_oarchive archive(sink);
          archive << static_cast<const Root&>(root);
        },
        [] {}));
    Root read;
    bool checked = false;
    readCost.push_back(nanosPerObject(
        objects,
        [&] {
          VectorSource source(bytes);
          boost::archive::binary_iarchive archive(source);
          archive >> read;
        },
        [&] {
          if (!checked && !sameGraph(read, next)) throw std::runtime_error("the graph read back differs");
          checked = true;
          read.clear();
        }));
    const std::string n = std::to_string(count);
    report("write/" + n, writeCost.back(), "ns/object", "Objects/write/stm/" + n);
    report("read/" + n, readCost.back(), "ns/object", "Objects/read/stm/" + n);
    report("bytes/" + n, static_cast<double>(bytes.size()) / objects, "B/object",
           "Objects/write/stm/" + n + ":bytes/object");
  }
  const std::string range = std::to_string(sizes[2]) + "-over-" + std::to_string(sizes[0]);
  report("write/growth", writeCost.back() / writeCost.front(), "x", "Objects/write/stm/" + range);
  report("read/growth", readCost.back() / readCost.front(), "x", "Objects/read/stm/" + range);
  return 0;
}
