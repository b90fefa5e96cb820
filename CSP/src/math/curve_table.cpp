// The built-in curve parameter sets. Every curve constant of the engine is here, written most
// significant digit first as the standards print them and stored least significant byte first.
#include <array>

#include "math/curve.h"

namespace {

// A constant value of n bytes, least significant byte first, 8-byte aligned so that it can be read
// as 64-bit words.
template <size_t N>
struct Value {
    alignas(8) BYTE bytes[N] = {};

    template <size_t L>
    consteval explicit Value(const char (&hex)[L]) {
        static_assert(L - 1 <= 2 * N, "value longer than its field");
        size_t i = 0;
        for (size_t pos = L - 1; pos > 0; pos -= 2, ++i) {
            const BYTE low = Digit(hex[pos - 1]);
            const BYTE high = pos >= 2 ? Digit(hex[pos - 2]) : 0;
            bytes[i] = static_cast<BYTE>(high << 4 | low);
            if (pos < 2) break;
        }
    }

    // constexpr (not consteval): some compilers refuse a consteval call on a parameter of the consteval
    // constructor; called only from there, it still runs at compile time.
    static constexpr BYTE Digit(char c) {
        if (c >= '0' && c <= '9') return static_cast<BYTE>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<BYTE>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<BYTE>(c - 'A' + 10);
        throw "not a hexadecimal digit";
    }
};

template <size_t N>
constexpr KV_PARAM_VALUE Param(const Value<N> &v) {
    return {static_cast<DWORD>(N), v.bytes};
}
constexpr KV_PARAM_VALUE kAbsent{0, nullptr};

// Small coefficients and coordinates kept in 4 bytes.
constexpr Value<4> k0("0"), k1("1"), k2("2"), k3("3"), k7("7");

// GOST R 34.10-2012 example 512-bit curve (a = 7).
constexpr Value<64> kEx512P(
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15df1d852741af4704a0458047e80e4546d35b8336fac224dd816"
    "64bbf528be6373");
constexpr Value<64> kEx512Q(
    "4531acd1fe0023c7550d267b6b2fee80922b14b2ffb90f04d4eb7c09b5d2d15da82f2d7ecb1dbac719905c5eecc423f1d86e25edbe23c595d6"
    "44aaf187e6e6df");
constexpr Value<64> kEx512B(
    "1cff0806a31116da29d8cfa54e57eb748bc5f377e49400fdd788b649eca1ac4361834013b2ad7322480a89ca58e0cf74bc9e540c2add6897fa"
    "d0a3084f302adc");
constexpr Value<64> kEx512X(
    "24d19cc64572ee30f396bf6ebbfd7a6c5213b3b3d7057cc825f91093a68cd762fd60611262cd838dc6b60aa7eee804e28bc849977fac33b4b5"
    "30f1b120248a9a");
constexpr Value<64> kEx512Y(
    "2bb312a43bd2ce6e0d020613c857acddcfbf061e91e5f2c3f32447c259f39b2c83ab156d77f1496bf7eb3351e1ee4e43dc1a18b91b24640b6d"
    "bb92cb1add371e");

// edwards25519 (e = -1) and its Weierstrass companion.
constexpr Value<32> k25519P("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
constexpr Value<32> k25519Q("1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
constexpr Value<32> k25519D("52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3");
constexpr Value<32> k25519U("216936d3cd6e53fec0a4e231fdd6dc5c692cc7609525a7b2c9562d608f25d51a");
constexpr Value<32> k25519V("6666666666666666666666666666666666666666666666666666666666666658");
constexpr Value<32> k25519A("5d4eacd3a5b9bee63197e10d617b3dd66bb8b65d0ca52af7ac71e18ef8bc172d");
constexpr Value<32> k25519B("1d11b29bcfd0b3e0550ddb06105780d5f54831976b9fbc329004ebc1f364b2a4");
constexpr Value<32> k25519X("2a78dd0fd02c0339f00b8f02f1c20618a9c13fdf0d617c9aca55c89b025aef35");
constexpr Value<32> k25519Y("29c644a5c71da22ebe483ba563798323cf6fd061807131659b7830f3f62c1d14");

// GOST R 34.10-2001 test set (a = 7).
constexpr Value<32> kTestP("8000000000000000000000000000000000000000000000000000000000000431");
constexpr Value<32> kTestQ("8000000000000000000000000000000150fe8a1892976154c59cfc193accf5b3");
constexpr Value<32> kTestB("5fbff498aa938ce739b8e022fbafef40563f6e6a3472fc2a514c0ce9dae23b7e");
constexpr Value<32> kTestY("08e2a8a0e65147d4bd6316030e16d19c85c97f0a9ca267122b96abbcea7e8fc8");

// Set A of GOST R 34.10-2001 (a = -3).
constexpr Value<32> kSetAP("fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffd97");
constexpr Value<32> kSetAQ("ffffffffffffffffffffffffffffffff6c611070995ad10045841b09b761b893");
constexpr Value<32> kSetAB("a6");
constexpr Value<32> kSetAY("8d91e471e0989cda27df505a453f2b7635294f2ddf23e3b122acc99c9e9f1e14");

// Set B of GOST R 34.10-2001 (a = -3).
constexpr Value<32> kSetBP("8000000000000000000000000000000000000000000000000000000000000c99");
constexpr Value<32> kSetBQ("800000000000000000000000000000015f700cfff1a624e5e497161bcc8a198f");
constexpr Value<32> kSetBB("3e1af419a269a5f866a7d3c25c3df80ae979259373ff2b182f49d4ce7e1bbc8b");
constexpr Value<32> kSetBY("3fa8124359f96680b83d1c3eb2c070e5c545c9858d03ecfb744bf8d717717efc");

// Set C of GOST R 34.10-2001 (a = -3).
constexpr Value<32> kSetCP("9b9f605f5a858107ab1ec85e6b41c8aacf846e86789051d37998f7b9022d759b");
constexpr Value<32> kSetCQ("9b9f605f5a858107ab1ec85e6b41c8aa582ca3511eddfb74f02f3a6598980bb9");
constexpr Value<32> kSetCB("805a");
constexpr Value<32> kSetCY("41ece55743711a8c3cbf3783cd08c0ee4d4dc440d4641a8f366e550dfdb3bb67");

// Test twisted Edwards curve of 256 bits (e = +1) and its Weierstrass companion.
constexpr Value<32> kTe256P("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43");
constexpr Value<32> kTe256Q("4000000000000000000000000000000003fa001467a920f5df81763505304957");
constexpr Value<32> kTe256D("caccde379f8f2621e7b66abdf724389c8c41a84ec7ee4117700917d7cf0a6efc");
constexpr Value<32> kTe256U("c6706e1f900fabb008fd7ff6ef0f5eb08cbb2f84a18082aafddff9f1bb405345");
constexpr Value<32> kTe256V("3cff7b8324fc9bf9bff72f28a2f1587e3bee1c8ddd5999e30de41048aec4dd86");
constexpr Value<32> kTe256A("ee59bee8601497855edeaf7ed1317e8fa3a698ba45b91cf6f2f3811bbf0b9df2");
constexpr Value<32> kTe256B("3fbaa5cc2aa1fe23e2b2c8c0bf40d3cb1cb61e52a38f1891ef358c8120d8e40e");
constexpr Value<32> kTe256X("643d14e34ed8fb836d4117d52dc2320846b6562f2521ca5fe38ec809b9ef0af7");
constexpr Value<32> kTe256Y("7f12825be572273e297d48c7d93b3d3ac82f0a307a9ad39b8ef6012ba5483cba");

// tc26 256-bit set A: twisted Edwards (e = +1) and its Weierstrass companion.
constexpr Value<32> kTc256AQ("400000000000000000000000000000000fd8cddfc87b6635c115af556c360c67");
constexpr Value<32> kTc256AD("0605f6b7c183fa81578bc39cfad518132b9df62897009af7e522c32d6dc7bffb");
constexpr Value<32> kTc256AU("0d");
constexpr Value<32> kTc256AV("60ca1e32aa475b348488c38fab07649ce7ef8dbe87f22e81f92b2592dba300e7");
constexpr Value<32> kTc256AA("c2173f1513981673af4892c23035a27ce25e2013bf95aa33b22c656f277e7335");
constexpr Value<32> kTc256AB("295f9bae7428ed9ccc20e7c359a9d41a22fccd9108e17bf7ba9337a6f8ae9513");
constexpr Value<32> kTc256AX("91e38443a5e82c0d880923425712b2bb658b9196932e02c78b2582fe742daa28");
constexpr Value<32> kTc256AY("32879423ab1a0375895786c4bb46e9565fde0b5344766740af268adb32322e5c");

// Test twisted Edwards curve of 512 bits (e = +1) and its Weierstrass companion.
constexpr Value<64> kTe512P(
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
    "fffffffffffdc7");
constexpr Value<64> kTe512Q(
    "40000000000000000000000000000000000000000000000000000000000000006cac6a54f9e21a71d04ec23d626f88e86923d2236674e21c66"
    "5c03083589acf1");
constexpr Value<64> kTe512D(
    "4a060513d1214236b557136903d108c3ec39c309fe9727b1878add65c77337f0e6aad4dfb80c6d5a673a18b4d060a2899707cdef4660ae32d0"
    "d552e4d32a673b");
constexpr Value<64> kTe512U(
    "b457736e86a8f189e167082dd5f45f56079aabc971a3627dd4d9736c6f5a205d6c52e954a4e844fdc9e1eee7c491159d9d80acd224374368de"
    "a6f67db4705a52");
constexpr Value<64> kTe512V(
    "e01aaa613b6f4e85517e478904660cdaca49ab9d0f7172b688da687bff086eb0e560c1d14e8d79bbf24aa1753822aab7b3e44f0007a88b89b0"
    "c6dcc355a737bc");
constexpr Value<64> kTe512A(
    "ad779bb14fa424df6e2fb25cd5c8ed62baed73a2b0a0c25a685dcc47d2b276eb7933f9d1049931c051a1cbfd99e1eb2c2e411ad6306b93d3c9"
    "a5ece53b356f8f");
constexpr Value<64> kTe512B(
    "211d92eadd789b5b00273f3881b698a34cc00b5aa7da0e4c4314684d6f93539fa8165ccfcf5977335d812ad5db765da81de413b6538476047c"
    "71ae80172e635d");
constexpr Value<64> kTe512X(
    "705ffaca88a58cb5e0007a25184596056b1b2116607b38e174646fe9485d1887cad924d35ba2b2b5b76a84e792ed3a650dc721173dfe5883ff"
    "bd90a9d5d2c8d3");
constexpr Value<64> kTe512Y(
    "de4766ca699e6863deb83e84758907fea2782abf0cbd817c775fe515782abece6791f1a887d2b2e6ad6b9a59a356a7ae38cb685237006e8550"
    "c7c839c03be2c5");

// tc26 512-bit set A (a = -3); its p is that of the 512-bit Edwards curves.
constexpr Value<64> kTc512AQ(
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff27e69532f48d89116ff22b8d4e0560609b4b38abfad2b85dca"
    "cdb1411f10b275");
constexpr Value<64> kTc512AB(
    "e8c2505dedfc86ddc1bd0b2b6667f1da34b82574761cb0e879bd081cfd0b6265ee3cb090f30d27614cb4574010da90dd862ef9d4ebee476150"
    "3190785a71c760");
constexpr Value<64> kTc512AY(
    "7503cfe87a836ae3a61b8816e25450e6ce5e1c93acf1abc1778064fdcbefa921df1626be4fd036e93d75e6a50e3a41e98028fe5fc235f5b889"
    "a589cb5215f2a4");

// tc26 512-bit set B (a = -3).
constexpr Value<64> kTc512BP(
    "800000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000006f");
constexpr Value<64> kTc512BQ(
    "800000000000000000000000000000000000000000000000000000000000000149a1ec142565a545acfdb77bd9d40cfa8b996712101bea0ec6"
    "346c54374f25bd");
constexpr Value<64> kTc512BB(
    "687d1b459dc841457e3e06cf6f5e2517b97c7d614af138bcbf85dc806c4b289f3e965d2db1416d217f8b276fad1ab69c50f78bee1fa3106efb"
    "8ccbc7c5140116");
constexpr Value<64> kTc512BY(
    "1a8f7eda389b094c2c071e3647a8940f3c123b697578c213be6dd9e6c8ec7335dcb228fd1edf4a39152cbcaaf8c0398828041055f94ceeec7e"
    "21340780fe41bd");

// tc26 512-bit set C: twisted Edwards (e = +1) and its Weierstrass companion.
constexpr Value<64> kTc512CQ(
    "3fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc98cdba46506ab004c33a9ff5147502cc8eda9e7a769a12694"
    "623cef47f023ed");
constexpr Value<64> kTc512CD(
    "9e4f5d8c017d8d9f13a5cf3cdf5bfe4dab402d54198e31ebde28a0621050439ca6b39e0a515c06b304e2ce43e79e369e91a0cfc2bc2a22b4ca"
    "302dbb33ee7550");
constexpr Value<64> kTc512CU("12");
constexpr Value<64> kTc512CV(
    "469af79d1fb1f5e16b99592b77a01e2a0fdfb0d01794368d9a56117f7b38669522dd4b650cf789eebf068c5d139732f0905622c04b2baae760"
    "0303ee73001a3d");
constexpr Value<64> kTc512CA(
    "dc9203e514a721875485a529d2c722fb187bc8980eb866644de41c68e143064546e861c0e2c9edd92ade71f46fcf50ff2ad97f951fda9f2a2e"
    "b6546f39689bd3");
constexpr Value<64> kTc512CB(
    "b4c4ee28cebc6c2c8ac12952cf37f16ac7efb6a9f69f4b57ffda2e4f0de5ade038cbc2fff719d2c18de0284b8bfef3b52b8cc7a5f5bf0a3c8d"
    "2319a5312557e1");
constexpr Value<64> kTc512CX(
    "e2e31edfc23de7bdebe241ce593ef5de2295b7a9cbaef021d385f7074cea043aa27272a7ae602bf2a7b9033db9ed3610c6fb85487eae97aac5"
    "bc7928c1950148");
constexpr Value<64> kTc512CY(
    "f5ce40d95b5eb899abbccff5911cb8577939804d6527378b8c108c3d2090ff9be18e2d33e3021ed2ef32d85822423b6304f726aa854bae07d0"
    "396e9a9addc40f");

// NIST P-192, P-224, P-256 and P-384 (a = -3).
constexpr Value<32> kP192P("fffffffffffffffffffffffffffffffeffffffffffffffff");
constexpr Value<32> kP192Q("ffffffffffffffffffffffff99def836146bc9b1b4d22831");
constexpr Value<32> kP192B("64210519e59c80e70fa7e9ab72243049feb8deecc146b9b1");
constexpr Value<32> kP192X("188da80eb03090f67cbf20eb43a18800f4ff0afd82ff1012");
constexpr Value<32> kP192Y("07192b95ffc8da78631011ed6b24cdd573f977a11e794811");
constexpr Value<32> kP224P("ffffffffffffffffffffffffffffffff000000000000000000000001");
constexpr Value<32> kP224Q("ffffffffffffffffffffffffffff16a2e0b8f03e13dd29455c5c2a3d");
constexpr Value<32> kP224B("b4050a850c04b3abf54132565044b0b7d7bfd8ba270b39432355ffb4");
constexpr Value<32> kP224X("b70e0cbd6bb4bf7f321390b94a03c1d356c21122343280d6115c1d21");
constexpr Value<32> kP224Y("bd376388b5f723fb4c22dfe6cd4375a05a07476444d5819985007e34");
constexpr Value<32> kP256P("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
constexpr Value<32> kP256Q("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
constexpr Value<32> kP256B("5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b");
constexpr Value<32> kP256X("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
constexpr Value<32> kP256Y("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
constexpr Value<64> kP384P(
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");
constexpr Value<64> kP384Q(
    "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973");
constexpr Value<64> kP384B(
    "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef");
constexpr Value<64> kP384X(
    "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7");
constexpr Value<64> kP384Y(
    "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f");

// One row: flags, p, q, a, b, x, y, signFlag, mulMode, form, d.
constexpr OID_PARAMS_ROW Row(DWORD flags, KV_PARAM_VALUE p, KV_PARAM_VALUE q, KV_PARAM_VALUE a, KV_PARAM_VALUE b,
                             KV_PARAM_VALUE x, KV_PARAM_VALUE y, DWORD signFlag, DWORD mulMode, DWORD form,
                             KV_PARAM_VALUE d = kAbsent) {
    OID_PARAMS_ROW row{};
    row.flags = flags;
    row.p = p;
    row.q = q;
    row.a = a;
    row.b = b;
    row.x = x;
    row.y = y;
    row.signFlag = signFlag;
    row.mulMode = mulMode;
    row.form = form;
    row.d = d;
    return row;
}

}  // namespace

extern "C" const EllipticCurveParamsEntry EllipticCurvesParams[ELLIPTIC_CURVES_PARAMS_COUNT] = {
    {"0",
     Row(0x21, Param(kEx512P), Param(kEx512Q), Param(k7), Param(kEx512B), Param(kEx512X), Param(kEx512Y), 0, 4, 0)},
    {"1", Row(0x21, Param(k25519P), Param(k25519Q), Param(k25519A), Param(k25519B), Param(k25519U), Param(k25519V), 1,
              5, 1, Param(k25519D))},
    {"1", Row(0x21, Param(k25519P), Param(k25519Q), Param(k25519A), Param(k25519B), Param(k25519X), Param(k25519Y), 0,
              5, 0)},
    {"1.2.643.2.2.35.0",
     Row(0x21, Param(kTestP), Param(kTestQ), Param(k7), Param(kTestB), Param(k2), Param(kTestY), 0, 1, 0)},
    {"1.2.643.2.2.35.1",
     Row(0x0F, Param(kSetAP), Param(kSetAQ), Param(k3), Param(kSetAB), Param(k1), Param(kSetAY), 1, 2, 0)},
    {"1.2.643.2.2.35.2",
     Row(0, Param(kSetBP), Param(kSetBQ), Param(k3), Param(kSetBB), Param(k1), Param(kSetBY), 1, 1, 0)},
    {"1.2.643.2.2.35.3",
     Row(0x01, Param(kSetCP), Param(kSetCQ), Param(k3), Param(kSetCB), Param(k0), Param(kSetCY), 1, 4, 0)},
    {"1.2.643.2.2.36.0",
     Row(0, Param(kSetAP), Param(kSetAQ), Param(k3), Param(kSetAB), Param(k1), Param(kSetAY), 1, 2, 0)},
    {"1.2.643.2.2.36.1",
     Row(0, Param(kSetCP), Param(kSetCQ), Param(k3), Param(kSetCB), Param(k0), Param(kSetCY), 1, 4, 0)},
    {"1.2.643.7.1.2.1.1.0", Row(0x21, Param(kTe256P), Param(kTe256Q), Param(kTe256A), Param(kTe256B), Param(kTe256U),
                                Param(kTe256V), 0, 2, 1, Param(kTe256D))},
    {"1.2.643.7.1.2.1.1.0", Row(0x21, Param(kTe256P), Param(kTe256Q), Param(kTe256A), Param(kTe256B), Param(kTe256X),
                                Param(kTe256Y), 0, 2, 0)},
    {"1.2.643.7.1.2.1.1.1", Row(0, Param(kSetAP), Param(kTc256AQ), Param(kTc256AA), Param(kTc256AB), Param(kTc256AU),
                                Param(kTc256AV), 0, 2, 2, Param(kTc256AD))},
    {"1.2.643.7.1.2.1.1.1", Row(0, Param(kSetAP), Param(kTc256AQ), Param(kTc256AA), Param(kTc256AB), Param(kTc256AX),
                                Param(kTc256AY), 0, 2, 0)},
    {"1.2.643.7.1.2.1.2.0", Row(0x21, Param(kTe512P), Param(kTe512Q), Param(kTe512A), Param(kTe512B), Param(kTe512U),
                                Param(kTe512V), 0, 2, 1, Param(kTe512D))},
    {"1.2.643.7.1.2.1.2.0", Row(0x21, Param(kTe512P), Param(kTe512Q), Param(kTe512A), Param(kTe512B), Param(kTe512X),
                                Param(kTe512Y), 0, 2, 0)},
    {"1.2.643.7.1.2.1.2.1",
     Row(0x0F, Param(kTe512P), Param(kTc512AQ), Param(k3), Param(kTc512AB), Param(k3), Param(kTc512AY), 1, 2, 0)},
    {"1.2.643.7.1.2.1.2.2",
     Row(0x01, Param(kTc512BP), Param(kTc512BQ), Param(k3), Param(kTc512BB), Param(k2), Param(kTc512BY), 1, 1, 0)},
    {"1.2.643.7.1.2.1.2.3", Row(0, Param(kTe512P), Param(kTc512CQ), Param(kTc512CA), Param(kTc512CB), Param(kTc512CU),
                                Param(kTc512CV), 0, 2, 2, Param(kTc512CD))},
    {"1.2.643.7.1.2.1.2.3", Row(0, Param(kTe512P), Param(kTc512CQ), Param(kTc512CA), Param(kTc512CB), Param(kTc512CX),
                                Param(kTc512CY), 0, 2, 0)},
    {"1.2.840.10045.3.1.1",
     Row(0, Param(kP192P), Param(kP192Q), Param(k3), Param(kP192B), Param(kP192X), Param(kP192Y), 1, 5, 0)},
    {"1.3.132.0.33",
     Row(0, Param(kP224P), Param(kP224Q), Param(k3), Param(kP224B), Param(kP224X), Param(kP224Y), 1, 5, 0)},
    {"1.2.840.10045.3.1.7",
     Row(0x06, Param(kP256P), Param(kP256Q), Param(k3), Param(kP256B), Param(kP256X), Param(kP256Y), 1, 4, 0)},
    {"1.3.132.0.34",
     Row(0, Param(kP384P), Param(kP384Q), Param(k3), Param(kP384B), Param(kP384X), Param(kP384Y), 1, 5, 0)},
};
