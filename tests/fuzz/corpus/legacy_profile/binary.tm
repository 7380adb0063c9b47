-Sensor = ÿş
:dwCx = 5
/€ 1 2
.1 2
:description =Ã©/
:ModeCnt = 1
