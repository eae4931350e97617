// java-data: DataOutputStream and DataInputStream on byte arrays, the peer of
// stm_bench's Data/* cases, with the same batches and values.
//
// A batch writes (or reads and checks) 1024 ints or doubles, or 16 strings.
// Each case is measured twice:
//   - fresh: the streams are made for each batch, as a message is encoded
//     into a new ByteArrayOutputStream or decoded from its bytes on its own;
//     the JIT then sees that the streams never leave the batch and drops the
//     locks of their synchronized methods. This is the stronger figure and
//     the one to compare with.
//   - kept (case name ending in /kept): one pair of streams for the whole run,
//     as stm_bench's chain is kept: the ByteArrayOutputStream emptied with
//     reset() after each batch, the ByteArrayInputStream rewound with reset();
//     each byte that DataInputStream reads through ByteArrayInputStream's
//     synchronized read() then takes its lock.
// Figures are nanoseconds per value.
import java.io.ByteArrayInputStream;
import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.DataOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Random;

public final class DataPeer {
  private static final String PEER = "java-data";
  private static final int FIXED_BATCH = 1024;
  private static final int STRING_BATCH = 16;

  private DataPeer() {}

  // The values of stm_bench's batches.
  static int intAt(int i) {
    return (int) (i * 2654435761L);
  }

  static double doubleAt(int i) {
    return i * 1.25 - 3.0e9;
  }

  // `length` units: 70 % one-byte (printable ASCII), 20 % two-byte and 10 %
  // three-byte units in modified UTF-8, in a shuffled order fixed by the seed.
  static String mixedText(int length) {
    Random random = new Random(20261220);
    List<Character> units = new ArrayList<>();
    for (int i = 0; i < length; ++i) {
      if (i < length / 10) {
        units.add((char) (0x800 + random.nextInt(0xD000)));
      } else if (i < length / 10 + length / 5) {
        units.add((char) (0x80 + random.nextInt(0x780)));
      } else {
        units.add((char) (0x20 + random.nextInt(0x5F)));
      }
    }
    Collections.shuffle(units, random);
    StringBuilder text = new StringBuilder(length);
    for (char c : units) text.append(c);
    return text.toString();
  }

  static String textOf(int length) {
    return length == 8 ? "abcdefgh" : mixedText(length);
  }

  // Every check of every batch read; reported as a failure at the end.
  private static boolean allRight = true;
  // Where written sizes go, so that no batch is dropped as unused.
  private static long written;

  private static final int INT_BYTES = 4 * FIXED_BATCH;
  private static final int DOUBLE_BYTES = 8 * FIXED_BATCH;

  static void writeInts(DataOutputStream out) throws IOException {
    for (int i = 0; i < FIXED_BATCH; ++i) out.writeInt(intAt(i));
  }

  static void writeDoubles(DataOutputStream out) throws IOException {
    for (int i = 0; i < FIXED_BATCH; ++i) out.writeDouble(doubleAt(i));
  }

  static void writeStrings(DataOutputStream out, String text) throws IOException {
    for (int i = 0; i < STRING_BATCH; ++i) out.writeUTF(text);
  }

  static boolean readInts(DataInputStream in) throws IOException {
    boolean right = true;
    for (int i = 0; i < FIXED_BATCH; ++i) right &= in.readInt() == intAt(i);
    return right;
  }

  static boolean readDoubles(DataInputStream in) throws IOException {
    boolean right = true;
    for (int i = 0; i < FIXED_BATCH; ++i) right &= in.readDouble() == doubleAt(i);
    return right;
  }

  static boolean readStrings(DataInputStream in, int length) throws IOException {
    boolean right = true;
    for (int i = 0; i < STRING_BATCH; ++i) right &= in.readUTF().length() == length;
    return right;
  }

  private static ByteArrayInputStream kept(byte[] encoded) {
    return new ByteArrayInputStream(encoded);
  }

  private static void report(String name, double ns, String compare) {
    Measure.report(PEER, name, ns, "ns/value", compare);
  }

  public static void main(String[] args) throws Exception {
    // One lambda per case, each calling its batch directly: a call site
    // shared by all cases would keep the JIT from seeing the streams stay
    // inside the batch.
    ByteArrayOutputStream keptBytes = new ByteArrayOutputStream();
    DataOutputStream keptOut = new DataOutputStream(keptBytes);

    final String intCase = "Data/writeLong/stm/0";
    report("writeInt", Measure.nanosPerUnit(() -> {
      ByteArrayOutputStream bytes = new ByteArrayOutputStream(INT_BYTES);
      writeInts(new DataOutputStream(bytes));
      written += bytes.size();
    }, FIXED_BATCH), intCase);
    report("writeInt/kept", Measure.nanosPerUnit(() -> {
      writeInts(keptOut);
      keptBytes.reset();
    }, FIXED_BATCH), intCase);

    final String doubleCase = "Data/writeDouble/stm/0";
    report("writeDouble", Measure.nanosPerUnit(() -> {
      ByteArrayOutputStream bytes = new ByteArrayOutputStream(DOUBLE_BYTES);
      writeDoubles(new DataOutputStream(bytes));
      written += bytes.size();
    }, FIXED_BATCH), doubleCase);
    report("writeDouble/kept", Measure.nanosPerUnit(() -> {
      writeDoubles(keptOut);
      keptBytes.reset();
    }, FIXED_BATCH), doubleCase);

    writeInts(keptOut);
    final byte[] ints = keptBytes.toByteArray();
    keptBytes.reset();
    final ByteArrayInputStream intsIn = kept(ints);
    final DataInputStream intsData = new DataInputStream(intsIn);
    final String readIntCase = "Data/readLong/stm/0";
    report("readInt", Measure.nanosPerUnit(() -> {
      allRight &= readInts(new DataInputStream(new ByteArrayInputStream(ints)));
    }, FIXED_BATCH), readIntCase);
    report("readInt/kept", Measure.nanosPerUnit(() -> {
      intsIn.reset();
      allRight &= readInts(intsData);
    }, FIXED_BATCH), readIntCase);

    writeDoubles(keptOut);
    final byte[] doubles = keptBytes.toByteArray();
    keptBytes.reset();
    final ByteArrayInputStream doublesIn = kept(doubles);
    final DataInputStream doublesData = new DataInputStream(doublesIn);
    final String readDoubleCase = "Data/readDouble/stm/0";
    report("readDouble", Measure.nanosPerUnit(() -> {
      allRight &= readDoubles(new DataInputStream(new ByteArrayInputStream(doubles)));
    }, FIXED_BATCH), readDoubleCase);
    report("readDouble/kept", Measure.nanosPerUnit(() -> {
      doublesIn.reset();
      allRight &= readDoubles(doublesData);
    }, FIXED_BATCH), readDoubleCase);

    for (int length : new int[] {8, 1000}) {
      final String text = textOf(length);
      writeStrings(keptOut, text);
      final byte[] strings = keptBytes.toByteArray();
      keptBytes.reset();
      final String writeCase = "Data/writeUTF/stm/" + length;
      report("writeUTF/" + length, Measure.nanosPerUnit(() -> {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(strings.length);
        writeStrings(new DataOutputStream(bytes), text);
        written += bytes.size();
      }, STRING_BATCH), writeCase);
      report("writeUTF/" + length + "/kept", Measure.nanosPerUnit(() -> {
        writeStrings(keptOut, text);
        keptBytes.reset();
      }, STRING_BATCH), writeCase);

      final ByteArrayInputStream stringsIn = kept(strings);
      final DataInputStream stringsData = new DataInputStream(stringsIn);
      final String readCase = "Data/readUTF/stm/" + length;
      report("readUTF/" + length, Measure.nanosPerUnit(() -> {
        allRight &= readStrings(new DataInputStream(new ByteArrayInputStream(strings)), length);
      }, STRING_BATCH), readCase);
      report("readUTF/" + length + "/kept", Measure.nanosPerUnit(() -> {
        stringsIn.reset();
        allRight &= readStrings(stringsData, length);
      }, STRING_BATCH), readCase);
    }
    Measure.check(allRight, "a batch read back other values");
    Measure.check(written > 0, "nothing was written");
  }
}
