// Display planes and display controls of the presentation engine (call
// family 0x5, ids 1284 to 1477): planes switched on and off and placed with
// a source and a destination rectangle, and the further values of planes and
// of the display that the engine gives their meaning.
//
// Every function takes the context first and returns 0 or a status: a NULL
// or foreign context gives QX_ERR_HANDLE, a failed argument check
// QX_ERR_BAD_ARGUMENT (QX_ERR_POINTER where noted) and nothing is sent; a
// transport status other than QX_PE_OK_DELIVERED is returned as it stands;
// otherwise the engine's result, and only a result of 0 fills the caller's
// variables. Every pointer an engine value is stored through or copied from
// must be given (NULL is refused) unless noted as optional.
#pragma once

#include <stdint.h>

#include "pe/pe_agent.h"

// Call ids of the three plane functions, all within the family's 1284 to 1477 range; reading a
// rectangle pair back uses 1402, not the 1295 that sets it.
#define QX_PE_RPC_ENABLE_PLANE 1288u
#define QX_PE_RPC_SET_PLANE_RECT 1295u
#define QX_PE_RPC_GET_PLANE_RECT 1402u
#define QX_PE_PICTURE_PLANE 3u  // the plane the front end shows its pictures on

// Planes.
QX_Status QX_PE_EnablePlane(QX_PE_Context context, uint32_t plane, uint8_t on);
// NULL rectangles go out as zeros. An engine result of 1 is success too.
QX_Status QX_PE_SetPlaneRect(QX_PE_Context context, uint32_t plane, const QX_PE_Rect* source,
                             const QX_PE_Rect* destination);
// Fills both rectangles from one reply, so source and destination must both be given; unlike the
// setter, a NULL rectangle is not sent as zeros here.
QX_Status QX_PE_GetPlaneRect(QX_PE_Context context, uint32_t plane, QX_PE_Rect* source,
                             QX_PE_Rect* destination);

// Words 1 to 9 (1284) or 1 to 10 (1423) are the arguments in order.
QX_Status QX_PE_SetDisplayParam1284(QX_PE_Context context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);
// Takes one more argument than 1284, so a call moved from 1284 to 1423 needs a tenth value, a10,
// which travels in word 10.
QX_Status QX_PE_SetDisplayParam1423(QX_PE_Context context, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4,
                                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9,
                                    uint32_t a10);
// Reply words 2 to 9; any NULL gives QX_ERR_POINTER.
QX_Status QX_PE_GetDisplayParam1286(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3,
                                    uint32_t* p4, uint32_t* p5, uint32_t* p6, uint32_t* p7, uint32_t* p8,
                                    uint32_t* p9);
// record16: 16 bytes for words 3 to 6, optional (without it words 3 and 4 are 0).
QX_Status QX_PE_SetDisplayBuffer1291(QX_PE_Context context, uint32_t object, QX_PE_DataBuffer buffer,
                                     const void* record16);
QX_Status QX_PE_GetDisplayParam1297(QX_PE_Context context, uint32_t object, void* out8);
QX_Status QX_PE_GetDisplayParam1298(QX_PE_Context context, uint32_t object, void* out4);
// bytes32: 32 bytes for words 2 to 9; word 11 carries the buffer's remote id.
QX_Status QX_PE_SetDisplayBuffer1317(QX_PE_Context context, QX_PE_DataBuffer buffer, uint8_t a2,
                                     const void* bytes32, uint32_t a4);
// count words (at most 8) from words; a1 at most 7.
QX_Status QX_PE_SetDisplayData1421(QX_PE_Context context, uint8_t a1, uint32_t count, const uint32_t* words);
// The buffer is needed when mode is 2 (1438) or 1 (1440); without one word 6 is 0.
QX_Status QX_PE_SetDisplayBuffer1438(QX_PE_Context context, uint32_t object, uint32_t mode,
                                     QX_PE_DataBuffer buffer);
// Needs the buffer in mode 1, while 1438 needs it in mode 2; a caller switching between the two
// must change the mode value as well.
QX_Status QX_PE_SetDisplayBuffer1440(QX_PE_Context context, uint32_t object, uint32_t mode,
                                     QX_PE_DataBuffer buffer);
// *p2 always; *p3, *p4, *p5 (reply words 5, 3, 4) only when reply word 2 is 2.
QX_Status QX_PE_GetDisplayParam1439(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3,
                                    uint32_t* p4, uint32_t* p5);
// Sub-functions of call 1476 (sub-function number in word 2).
QX_Status QX_PE_DisplayCall1476Sub1(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub2(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub3(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub4(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub5(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub6(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub7(QX_PE_Context context, uint32_t object, uint32_t a);
QX_Status QX_PE_DisplayCall1476Sub8(QX_PE_Context context, uint32_t object, uint32_t a);
// The only sub-function of 1476 that takes b and c besides a.
QX_Status QX_PE_DisplayCall1476Sub9(QX_PE_Context context, uint32_t object, uint32_t a, uint32_t b,
                                    uint32_t c);
QX_Status QX_PE_DisplayCall1476Sub10(QX_PE_Context context, uint32_t object, uint32_t a);

// The further members; aN is argument N (after the context), pN a place for
// reply words.
QX_Status QX_PE_SetDisplayParam1289(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1292(QX_PE_Context context, uint32_t object, uint16_t a2, uint16_t a3);
// Takes no object, only a byte value; 1326, 1417, 1418, 1429 and 1430 have the same shape.
QX_Status QX_PE_DisplayCall1293(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_SetDisplayParam1294(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3);
QX_Status QX_PE_SetDisplayParam1296(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1299(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1300(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1302(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1303(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3,
                                    uint32_t a4, uint8_t a5);
// Sends only the object, with no value; 1368 and 1474 have the same shape.
QX_Status QX_PE_DisplayCall1306(QX_PE_Context context, uint32_t object);
QX_Status QX_PE_SetDisplayParam1307(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1308(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1309(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1310(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1311(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1312(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1313(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1314(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t a3);
// The first argument here is a 32-bit a1 rather than an object, as in 1316, 1319, 1409, 1410,
// 1424, 1428 and 1477.
QX_Status QX_PE_SetDisplayParam1315(QX_PE_Context context, uint32_t a1, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1316(QX_PE_Context context, uint32_t a1, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1318(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1319(QX_PE_Context context, uint32_t a1, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1320(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1321(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1322(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1323(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1324(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1325(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_DisplayCall1326(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_SetDisplayParam1327(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1328(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1329(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1330(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1331(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1332(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1333(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t a3);
// Unlike the plain getters, sends an input a2 with the object and reads a single reply value into
// *p3. 1349, 1354 and 1355 do the same with a 32-bit a2; 1435 does it with a byte result.
QX_Status QX_PE_QueryDisplay1334(QX_PE_Context context, uint32_t object, uint8_t a2, uint32_t* p3);
QX_Status QX_PE_SetDisplayParam1335(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1336(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1337(QX_PE_Context context, uint32_t object, uint32_t a2);
// Two reply values for one object; 1351 and 1359 have the same shape, and 1357 returns bytes
// instead.
QX_Status QX_PE_GetDisplayParam1338(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1339(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1340(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1341(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1342(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1347(QX_PE_Context context, uint32_t object, uint32_t* p2);
// Takes no object: a single byte comes back in *p1, as in 1350, 1432 and 1437.
QX_Status QX_PE_GetDisplayParam1348(QX_PE_Context context, uint8_t* p1);
QX_Status QX_PE_QueryDisplay1349(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1350(QX_PE_Context context, uint8_t* p1);
QX_Status QX_PE_GetDisplayParam1351(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1352(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1353(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_QueryDisplay1354(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3);
QX_Status QX_PE_QueryDisplay1355(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1357(QX_PE_Context context, uint32_t object, uint8_t* p2, uint8_t* p3);
QX_Status QX_PE_GetDisplayParam1359(QX_PE_Context context, uint32_t object, uint32_t* p2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1360(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1361(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1367(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_DisplayCall1368(QX_PE_Context context, uint32_t object);
QX_Status QX_PE_SetDisplayParam1369(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_SetDisplayParam1376(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_GetDisplayParam1392(QX_PE_Context context, uint32_t object, uint8_t* p2);
// Mixed widths: a byte comes back in *p2 and a 32-bit value in *p3.
QX_Status QX_PE_GetDisplayParam1393(QX_PE_Context context, uint32_t object, uint8_t* p2, uint32_t* p3);
QX_Status QX_PE_GetDisplayParam1394(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1395(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1396(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1397(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1398(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1399(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1400(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1401(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1408(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1409(QX_PE_Context context, uint32_t a1, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1410(QX_PE_Context context, uint32_t a1, uint32_t* p2);
QX_Status QX_PE_SetDisplayParam1411(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1412(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1413(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1414(QX_PE_Context context, uint32_t object, uint8_t a2);
QX_Status QX_PE_SetDisplayParam1415(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3);
QX_Status QX_PE_SetDisplayParam1416(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t a3);
QX_Status QX_PE_DisplayCall1417(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_DisplayCall1418(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_SetDisplayParam1419(QX_PE_Context context, uint8_t a1, uint32_t a2);
QX_Status QX_PE_GetDisplayParam1420(QX_PE_Context context, uint8_t a1, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1422(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_SetDisplayParam1424(QX_PE_Context context, uint32_t a1, uint8_t a2);
QX_Status QX_PE_GetDisplayParam1425(QX_PE_Context context, uint32_t object, uint32_t* p2);
// Takes no object: one 32-bit value comes back in *p1, as in 1475, while 1427 returns two values.
QX_Status QX_PE_GetDisplayParam1426(QX_PE_Context context, uint32_t* p1);
QX_Status QX_PE_GetDisplayParam1427(QX_PE_Context context, uint32_t* p1, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1428(QX_PE_Context context, uint32_t a1, uint8_t* p2);
QX_Status QX_PE_DisplayCall1429(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_DisplayCall1430(QX_PE_Context context, uint8_t a1);
QX_Status QX_PE_GetDisplayParam1431(QX_PE_Context context, uint8_t a1, uint32_t* p2);
QX_Status QX_PE_GetDisplayParam1432(QX_PE_Context context, uint8_t* p1);
QX_Status QX_PE_GetDisplayParam1433(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1434(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_QueryDisplay1435(QX_PE_Context context, uint32_t object, uint8_t a2, uint8_t* p3);
QX_Status QX_PE_GetDisplayParam1436(QX_PE_Context context, uint32_t object, uint8_t* p2);
QX_Status QX_PE_GetDisplayParam1437(QX_PE_Context context, uint8_t* p1);
// Takes three 32-bit values after the object.
QX_Status QX_PE_SetDisplayParam1441(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3,
                                    uint32_t a4);
QX_Status QX_PE_SetDisplayParam1442(QX_PE_Context context, uint32_t object, uint32_t a2, uint32_t a3);
QX_Status QX_PE_SetDisplayParam1472(QX_PE_Context context, uint32_t object, uint32_t a2);
QX_Status QX_PE_GetDisplayParam1473(QX_PE_Context context, uint32_t object, uint32_t* p2);
QX_Status QX_PE_DisplayCall1474(QX_PE_Context context, uint32_t object);
QX_Status QX_PE_GetDisplayParam1475(QX_PE_Context context, uint32_t* p1);
// The last call of the family's range; it takes one value and no object.
QX_Status QX_PE_SetDisplayParam1477(QX_PE_Context context, uint32_t a1);
