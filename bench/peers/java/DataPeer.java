// java-data: DataOutputStream and DataInputStream on byte arrays, the peer of
// stm_bench's Data/* cases, with the same batches and values.
//
// A batch writes (or reads and checks) 1024 ints or doubles, or 16 strings.
// Each case is measured twice:
//   - fresh: the streams are made for each batch, as a message is encoded
//     into a new ByteArrayOutputStream (and taken with toByteArray) or decoded
//     from its bytes on its own;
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
  // Where the messages written end, so that none is dropped as unused.
  private static long sink;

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

  // A fresh write's end: the message as a byte array, as a user takes it.
  private static void take(ByteArrayOutputStream bytes) {
    byte[] message = bytes.toByteArray();
    sink += message.length + message[message.length - 1];
  }

  private interface Encoder {
    void encode(DataOutputStream out) throws IOException;
  }

  private static byte[] encoded(Encoder encoder) throws IOException {
    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
    encoder.encode(new DataOutputStream(bytes));
    return bytes.toByteArray();
  }

  // One pair of input streams over an encoded batch, kept for a whole case.
  private static final class Kept {
    final ByteArrayInputStream bytes;
    final DataInputStream data;

    Kept(byte[] encoded) {
      bytes = new ByteArrayInputStream(encoded);
      data = new DataInputStream(bytes);
    }
  }

  // Measures a case with streams made per batch and with kept streams.
  private static void measure(String name, String compare, int units, Measure.Batch fresh,
      Measure.Batch kept) throws Exception {
    Measure.report(PEER, name, Measure.nanosPerUnit(fresh, units), "ns/value", compare);
    Measure.report(PEER, name + "/kept", Measure.nanosPerUnit(kept, units), "ns/value", compare);
  }

  public static void main(String[] args) throws Exception {
    // One lambda per case, each calling its batch directly: a call site
    // shared by all cases would keep the JIT from seeing the streams stay
    // inside the batch.
    final ByteArrayOutputStream keptBytes = new ByteArrayOutputStream();
    final DataOutputStream keptOut = new DataOutputStream(keptBytes);

    measure("writeInt", "Data/writeLong/stm/0", FIXED_BATCH, () -> {
      ByteArrayOutputStream bytes = new ByteArrayOutputStream(INT_BYTES);
      writeInts(new DataOutputStream(bytes));
      take(bytes);
    }, () -> {
      writeInts(keptOut);
      keptBytes.reset();
    });
    measure("writeDouble", "Data/writeDouble/stm/0", FIXED_BATCH, () -> {
      ByteArrayOutputStream bytes = new ByteArrayOutputStream(DOUBLE_BYTES);
      writeDoubles(new DataOutputStream(bytes));
      take(bytes);
    }, () -> {
      writeDoubles(keptOut);
      keptBytes.reset();
    });

    final byte[] ints = encoded(DataPeer::writeInts);
    final Kept intsIn = new Kept(ints);
    measure("readInt", "Data/readLong/stm/0", FIXED_BATCH,
        () -> allRight &= readInts(new DataInputStream(new ByteArrayInputStream(ints))), () -> {
          intsIn.bytes.reset();
          allRight &= readInts(intsIn.data);
        });

    final byte[] doubles = encoded(DataPeer::writeDoubles);
    final Kept doublesIn = new Kept(doubles);
    measure("readDouble", "Data/readDouble/stm/0", FIXED_BATCH,
        () -> allRight &= readDoubles(new DataInputStream(new ByteArrayInputStream(doubles))), () -> {
          doublesIn.bytes.reset();
          allRight &= readDoubles(doublesIn.data);
        });

    for (int length : new int[] {8, 1000}) {
      final String text = textOf(length);
      final byte[] strings = encoded(out -> writeStrings(out, text));
      measure("writeUTF/" + length, "Data/writeUTF/stm/" + length, STRING_BATCH, () -> {
        ByteArrayOutputStream bytes = new ByteArrayOutputStream(strings.length);
        writeStrings(new DataOutputStream(bytes), text);
        take(bytes);
      }, () -> {
        writeStrings(keptOut, text);
        keptBytes.reset();
      });
      final Kept stringsIn = new Kept(strings);
      measure("readUTF/" + length, "Data/readUTF/stm/" + length, STRING_BATCH,
          () -> allRight &= readStrings(new DataInputStream(new ByteArrayInputStream(strings)), length), () -> {
            stringsIn.bytes.reset();
            allRight &= readStrings(stringsIn.data, length);
          });
    }
    Measure.check(allRight, "a batch read back other values");
    Measure.check(sink != 0, "nothing was written");
  }
}
