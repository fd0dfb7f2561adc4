"""A Modbus server of pymodbus, an implementation independent of ours.

Holding registers 0 to 127 hold 3 * r + 1. Prints "ready PORT" once it listens on a
free port of 127.0.0.1, and serves until it is stopped. Modbus TCP; with --rtu-framer,
RTU frames over TCP, as a serial device server passes them on.
"""
import asyncio
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer


async def main():
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    framer = ModbusRtuFramer if "--rtu-framer" in sys.argv[1:] else ModbusSocketFramer
    registers = ModbusSequentialDataBlock(0, [(3 * r + 1) & 0xFFFF for r in range(128)])
    unit = ModbusSlaveContext(hr=registers, zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=unit, single=True), framer=framer,
                             address=("127.0.0.1", 0))
    serving = asyncio.create_task(server.serve_forever())
    await server.serving
    print("ready", server.server.sockets[0].getsockname()[1], flush=True)
    await serving


asyncio.run(main())
