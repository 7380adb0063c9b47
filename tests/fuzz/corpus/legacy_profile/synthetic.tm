; synthetic profile
-Sensor = TESTCCD01
-Mosaic=1
-Fields = 2
-Hactive	=	1400 // comment
-MinGap = 6
-MaxGain = 36.5
-RR = 1.25
:ModeCnt = 0
:dwCx = 1392 696 464 1392
:dwCy = 1040 520 346 1040
:HW_BinX = 1 2 3 1
:HblackL = 4 4 4 4
:dwRDO = 32 0 0 0
:dwFields = 1 2 3 0
:RP0 = RP1F0 RP1F1 RP2F0 RP2F1
:DefGain = 1.5 2.5
:DOTune = 5 0
:DefGainOffs = 0.5 0.25
:HW_Aux = 1F 4
:HSSEL = 0 1
:FSEL = 1 0
:ModeCnt = 4
:dwCx = 1380
:dwRDO = 16
:ModeCnt = 0
:description = Full frame/ x
:ModeCnt = 1
:description = *binned; x
:APatCnt = 0
:HTO = 1 2 3 4 5 6
:CT = 7 8 9
:PT = 1 2
:AFldCnt = 1
:SCP = 1 2 3 4 5 6 7 8 9
:HSyn0 = 11 12
:HScnt = 1
:H1LOC = 1 2 3
:HS = 40 41
:H1LOC[2] = 21 22 23
:HS_TG_Freq = 4.8e7
:HCLKMODE = 0x1A
:DOutPhase = 1 2 3
:PTBL_V = 1 2 3 4 5 6
/H1US 3 100
.00001 FFFFF
/RD1 2 50
.00010 FFFFF
:ModeCnt = 4
;WF RAM : 4 words
