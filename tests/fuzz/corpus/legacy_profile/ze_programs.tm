/H1US 2 10
.00001 FFFFF
/RD 1 4
.FFFFF
:ModeCnt = 1
:dwCx = 64
