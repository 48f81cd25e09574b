import { useConsole } from '../context';
import { AlertBanner } from './alerts';
import { HistoryCharts } from './history';
import { Overview, seedSparks } from './overview';

/** The overview page: alerts that need someone first, then the live figures, then their history. */
export function Dashboard() {
  const { session } = useConsole();
  return (
    <div class="dashboard">
      <AlertBanner admin={session.user?.role === 'admin'} />
      <Overview />
      <div class="view"><HistoryCharts onData={seedSparks} /></div>
    </div>
  );
}
