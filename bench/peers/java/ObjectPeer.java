// java-object: ObjectOutputStream and ObjectInputStream over Externalizable
// objects, the peer of stm_bench's Objects/* cases, over the same graph.
//
// Node i holds the int i, the label "n" followed by i in seven digits, and a
// reference to a random earlier node (node 0: none), drawn as stm_bench draws
// it (std::mt19937 seeded 1000003, the next index being the draw modulo i). A
// root writes the count and then every node in order, so the whole graph is
// one writeObject. A write makes a new ObjectOutputStream over a
// ByteArrayOutputStream emptied with reset(); a read makes a new
// ObjectInputStream over the encoded bytes; the graph read back is checked
// once per size, untimed. Figures are nanoseconds per object (the nodes and
// the root) and bytes per object, at 1,000, 100,000 and 1,000,000 nodes, and
// the growth of the cost per object from 1,000 to 1,000,000.
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.Externalizable;
import java.io.IOException;
import java.io.ObjectInput;
import java.io.ObjectInputStream;
import java.io.ObjectOutput;
import java.io.ObjectOutputStream;

public final class ObjectPeer {
  private static final String PEER = "java-object";
  private static final int[] SIZES = {1000, 100000, 1000000};

  private ObjectPeer() {}

  public static final class Node implements Externalizable {
    private static final long serialVersionUID = 1L;
    int value;
    String label;
    Node next;

    public Node() {}

    @Override
    public void writeExternal(ObjectOutput out) throws IOException {
      out.writeInt(value);
      out.writeUTF(label);
      out.writeObject(next);
    }

    @Override
    public void readExternal(ObjectInput in) throws IOException, ClassNotFoundException {
      value = in.readInt();
      label = in.readUTF();
      next = (Node) in.readObject();
    }
  }

  public static final class Root implements Externalizable {
    private static final long serialVersionUID = 1L;
    Node[] nodes = new Node[0];

    public Root() {}

    @Override
    public void writeExternal(ObjectOutput out) throws IOException {
      out.writeInt(nodes.length);
      for (Node node : nodes) out.writeObject(node);
    }

    @Override
    public void readExternal(ObjectInput in) throws IOException, ClassNotFoundException {
      nodes = new Node[in.readInt()];
      for (int i = 0; i < nodes.length; ++i) nodes[i] = (Node) in.readObject();
    }
  }

  static String labelOf(int i) {
    return String.format("n%07d", i);
  }

  // The graph of `count` nodes, and each node's next index (-1 for none).
  static Root graphOf(int count, int[] next) {
    Mt19937 random = new Mt19937(1000003);
    Root root = new Root();
    root.nodes = new Node[count];
    for (int i = 0; i < count; ++i) {
      Node node = new Node();
      node.value = i;
      node.label = labelOf(i);
      next[i] = i == 0 ? -1 : (int) (random.next() % i);
      node.next = next[i] < 0 ? null : root.nodes[next[i]];
      root.nodes[i] = node;
    }
    return root;
  }

  static boolean sameGraph(Root read, int[] next) {
    if (read.nodes.length != next.length) return false;
    for (int i = 0; i < next.length; ++i) {
      Node node = read.nodes[i];
      if (node.value != i || !node.label.equals(labelOf(i))) return false;
      if (next[i] < 0 ? node.next != null : node.next != read.nodes[next[i]]) return false;
    }
    return true;
  }

  public static void main(String[] args) throws Exception {
    double[] writeCost = new double[SIZES.length];
    double[] readCost = new double[SIZES.length];
    for (int s = 0; s < SIZES.length; ++s) {
      final int count = SIZES[s];
      int[] next = new int[count];
      final Root root = graphOf(count, next);
      final ByteArrayOutputStream sink = new ByteArrayOutputStream();
      final double objects = count + 1;
      writeCost[s] =
          Measure.nanosPerUnit(
              () -> {
                sink.reset();
                ObjectOutputStream out = new ObjectOutputStream(sink);
                out.writeObject(root);
                out.flush();
              },
              objects);
      final byte[] encoded = sink.toByteArray();
      final Root[] last = new Root[1];
      readCost[s] =
          Measure.nanosPerUnit(
              () -> {
                ObjectInputStream in = new ObjectInputStream(new ByteArrayInputStream(encoded));
                last[0] = (Root) in.readObject();
              },
              objects);
      Measure.check(sameGraph(last[0], next), "the graph read back differs");
      last[0] = null;
      Measure.report(PEER, "write/" + count, writeCost[s], "ns/object", "Objects/write/stm/" + count);
      Measure.report(PEER, "read/" + count, readCost[s], "ns/object", "Objects/read/stm/" + count);
      Measure.report(PEER, "bytes/" + count, encoded.length / objects, "B/object",
          "Objects/write/stm/" + count + ":bytes/object");
    }
    final int last = SIZES.length - 1;
    Measure.report(PEER, "write/growth", writeCost[last] / writeCost[0], "x",
        "Objects/write/stm/" + SIZES[last] + "-over-" + SIZES[0]);
    Measure.report(PEER, "read/growth", readCost[last] / readCost[0], "x",
        "Objects/read/stm/" + SIZES[last] + "-over-" + SIZES[0]);
  }
}
